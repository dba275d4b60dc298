#!/usr/bin/env bash
# Fuzzes the reader of an existing secrets.json with libFuzzer (clang, AddressSanitizer, UndefinedBehaviorSanitizer).
# Not part of the test command. Usage: scripts/fuzz-secrets.sh [seconds, default 60]
# Output in out-fuzz/ (FUZZ_OUT overrides): the binary, the growing corpus, the log, and any crash-* / timeout-* /
# oom-* input that was found. The exit status is non-zero when the fuzzer found something.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
out="${FUZZ_OUT:-$root/out-fuzz}"
src="$root/shell/src"
fuzz="$root/shell/fuzz"
mkdir -p "$out/corpus" "$out/findings"

clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$fuzz/compat" -I "$src" \
  "$fuzz/secrets_reader_fuzz.cpp" \
  "$src/secrets/secrets_file.cpp" "$src/secrets/json_reader.cpp" "$src/secrets/base64.cpp" \
  "$src/platform/text.cpp" "$src/platform/posix/protect.cpp" "$src/platform/posix/random.cpp" \
  "$src/platform/posix/atomic_file.cpp" "$src/platform/posix/file.cpp" "$src/platform/posix/env.cpp" \
  $(pkg-config --cflags --libs libcrypto) -o "$out/secrets_reader_fuzz"

# Seeds: the shapes the reader meets (an empty corpus folder is filled from these on the first run).
seed() { printf '%b' "$2" > "$out/corpus/seed-$1"; }
seed stored '{"version":1,"encrypted":true,"data":"AQID"}'
seed plain '{"version":1,"encrypted":false,"data":"{\\"jwtSecret\\":\\"a\\",\\"cookieSecret\\":\\"b\\",\\"appEncryptionSecret\\":\\"c\\",\\"nextAuthSecret\\":\\"d\\",\\"postgresPassword\\":\\"e\\"}"}'
seed inner '{"jwtSecret":"a","cookieSecret":"b","appEncryptionSecret":"c","nextAuthSecret":"d","postgresPassword":"e"}'
seed arrays ' [1,false,"[\\"a\\",\\"b\\",\\"c\\",\\"\\\\u00e9\\",\\"e\\"]"] \n'
seed unknown '{"x":{"a":[{},[],-1.5e+3,"\\ud800",null]},"version":1,"encrypted":true,"data":"Zm9vYg=="}'
seed bom '\xef\xbb\xbf{"version":1}'
seed base64 'Zm9vYmE='
seed deep "{\"x\":$(printf '[%.0s' {1..4000})"

key_dir="$(mktemp -d)"
trap 'rm -rf "$key_dir"' EXIT
status=0
ORVESSA_FUZZ_DIR="$key_dir" "$out/secrets_reader_fuzz" "$out/corpus" \
  -dict="$fuzz/secrets.dict" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -malloc_limit_mb=512 -print_final_stats=1 -artifact_prefix="$out/findings/" 2>&1 | tee "$out/fuzz.log" || status=$?

echo "---"
grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+ *DONE' "$out/fuzz.log" || true
findings=$(find "$out/findings" -type f | wc -l)
echo "findings: $findings"
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then exit 1; fi
