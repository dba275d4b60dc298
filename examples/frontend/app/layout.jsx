import "./globals.css";

export const metadata = {
  title: "Varnholt Orvessa",
  description: "Varnholt Orvessa desktop",
};

export default function RootLayout({ children }) {
  return (
    <html lang="en">
      <body>{children}</body>
    </html>
  );
}
