#pragma once
// The shell's own database connection: blocking, on the calling thread, to the private server on 127.0.0.1.
// Also the connection URL that the children receive, and the one-line text of every database failure.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.h"

// libpq's own handle types; only connection.cpp sees their definitions.
struct pg_conn;
struct pg_result;

namespace orvessa {

class PostgresService;

inline constexpr const char* DB_HOST = "127.0.0.1";
inline constexpr const char* DB_USER = "varnholt";
inline constexpr const char* APP_DATABASE = "orvessa";
inline constexpr const char* MAINTENANCE_DATABASE = "postgres";
inline constexpr int DB_CONNECT_TIMEOUT_SECONDS = 5;

// Every parameter the shell sends is a text value.
using DbParams = std::vector<std::string>;

// One result row, read by column position. The reads check the column's type: a NULL or a column of another
// type is an internal error, never a guess.
class DbRow {
public:
    struct Cell {
        std::optional<std::string> value;  // the server's text form
        unsigned type = 0;                 // the column's type oid
    };
    explicit DbRow(std::vector<Cell> cells) : cells_(std::move(cells)) {}

    std::size_t size() const { return cells_.size(); }
    Expected<std::int64_t> int64_at(std::size_t column) const;  // int8
    Expected<bool> bool_at(std::size_t column) const;
    Expected<std::string> text_at(std::size_t column) const;  // text, varchar, name

private:
    Expected<std::string_view> cell(std::size_t column, std::initializer_list<unsigned> types,
                                    const char* type_name) const;
    std::vector<Cell> cells_;
};

class DbTransaction;

// One open connection. Every operation blocks until the server has answered; a failure carries error_text.
// Dropping the object closes the connection.
class DbConnection {
public:
    DbConnection(DbConnection&&) noexcept = default;
    DbConnection& operator=(DbConnection&&) noexcept = default;
    ~DbConnection() = default;

    // A text of one or more statements, simple-query protocol, no parameters.
    Status run_script(const std::string& sql);
    // One statement with $1… text parameters, extended protocol.
    Expected<std::vector<DbRow>> query_rows(const std::string& sql, const DbParams& params = {});
    // Exactly one row, else an error.
    Expected<DbRow> query_single_row(const std::string& sql, const DbParams& params = {});
    // At most one row, else an error.
    Expected<std::optional<DbRow>> query_optional_row(const std::string& sql, const DbParams& params = {});
    // A statement without rows; the number of rows it affected.
    Expected<std::uint64_t> execute(const std::string& sql, const DbParams& params = {});
    // Sends BEGIN.
    Expected<DbTransaction> begin();
    // Tells the server the connection ends; errors are ignored. Safe to call twice.
    void close();
    bool is_open() const { return conn_ != nullptr; }

private:
    struct Finish {
        void operator()(pg_conn* conn) const;
    };
    explicit DbConnection(pg_conn* conn) : conn_(conn) {}
    friend struct ConnectAttempt;

    std::unique_ptr<pg_conn, Finish> conn_;
};

// A transaction on a connection that outlives it. Dropped without commit() it sends ROLLBACK.
class DbTransaction {
public:
    DbTransaction(DbTransaction&& other) noexcept;
    DbTransaction& operator=(DbTransaction&&) = delete;
    DbTransaction(const DbTransaction&) = delete;
    ~DbTransaction();

    Status run_script(const std::string& sql);
    Expected<std::uint64_t> execute(const std::string& sql, const DbParams& params = {});
    // Sends COMMIT; afterwards the transaction is over whatever the answer.
    Status commit();
    // Sends ROLLBACK; afterwards the transaction is over whatever the answer.
    Status rollback();

private:
    friend class DbConnection;
    explicit DbTransaction(DbConnection* connection) : connection_(connection) {}
    DbConnection* connection_;  // null once committed or rolled back
};

// Why a connection could not be opened. `foreign_listener`: the port belongs to a program of another
// account; nothing was sent to it, and no retry will make it our server.
struct ConnectError {
    std::string text;
    bool foreign_listener = false;
    // The system's socket tables cannot be read, so the owner of the port can never be told.
    bool owner_unchecked = false;
};

// Opens a connection to 127.0.0.1:port as "varnholt" with the given password (SCRAM-SHA-256 when the server
// asks for it), a 5-second connect time-out and no transport security. Before anything is sent, the socket
// that accepted the connection must belong to this user: the password never reaches another account's
// listener. Every setting the client library would otherwise take from PG* environment variables is given.
std::expected<DbConnection, ConnectError> open_connection(std::uint16_t port, const std::string& password,
                                                          const std::string& database);
std::expected<DbConnection, ConnectError> open_connection(const PostgresService& service,
                                                          const std::string& database);
// The same with the error as its text.
Expected<DbConnection> connect(std::uint16_t port, const std::string& password, const std::string& database);
// The same with the service's port and password.
Expected<DbConnection> connect(const PostgresService& service, const std::string& database);

// "postgresql://varnholt:{password}@127.0.0.1:{port}/orvessa" with every byte of the password other than
// ASCII letters, digits and - . _ ~ written as %XX (uppercase hex).
std::string database_url(std::uint16_t port, std::string_view password);
std::string database_url(const PostgresService& service);

// Removes from this process's environment every variable the database client library reads (PGHOST,
// PGOPTIONS, PGSERVICE, PGTZ …), so that neither the shell's connections nor its children's can be bent by
// them. The library reads some of them even when every setting is given (a service file, the time zone of the
// session). Call it first thing at process entry, before any other thread runs: the environment is not safe
// to change while another thread may read it.
void forget_database_client_environment();

// The server's primary message alone when the server reported the error; otherwise the client library's own
// message on one line. Either argument may be null.
std::string error_text(const pg_conn* conn, const pg_result* result);

}  // namespace orvessa
