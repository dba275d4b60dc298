#!/usr/bin/env bash
# Makes the template cluster afresh: a folder the test account owns (PostgreSQL refuses root and a cluster of
# another owner), then the service's own first start and stop as that account.
set -euo pipefail
program="$1" dir="$2" as_test_user="$3"
rm -rf "$dir"
mkdir -p "$dir"
chmod 0700 "$dir"
if [ "$(id -u)" = 0 ]; then
  chown "${ORVESSA_TEST_USER:-orvessa-test}:" "$dir"
fi
exec "$as_test_user" "$program" "$dir"
