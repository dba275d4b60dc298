#!/usr/bin/env bash
# PostgreSQL refuses to run as root: under root, run the test program as the unprivileged test account.
# The account needs read and traverse rights on the checkout; scripts/install.sh grants them.
if [ "$(id -u)" = 0 ]; then
  exec runuser -u "${ORVESSA_TEST_USER:-orvessa-test}" -- env HOME=/tmp "$@"
fi
exec "$@"
