#!/usr/bin/env bash
# The test binary under valgrind's memcheck: any memory error, and any leak
# that is definitely or indirectly lost, fails the stage. valgrind runs one
# thread at a time, so the stage takes one core. Then the OPC UA server's
# tests the same way, the in-process one against node-opcua-client.
# packages: build usb-emulation valgrind
# after: 10-linux
# lane: wait
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
need build valgrind
install_opcua_client

build_linux_tree
log="$BRIVANT_ROOT/build/valgrind.log"
started=$(date +%s)
# Every test runs, the stress test included: valgrind runs one thread at a
# time (--fair-sched keeps the waiting loops moving), and it stays short.
valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
    --track-origins=yes --fair-sched=yes --log-file="$log" \
    "$BRIVANT_ROOT/build/tests/brivant_tests" | tee "$BRIVANT_ROOT/build/valgrind-tests.log" |
    grep -E "^(sweep|stress):|^\[  (PASSED|FAILED)|tests? from .* ran"
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|All heap blocks were freed" "$log" | sed 's/^==[0-9]*== /valgrind: /'
count_matched "tests under valgrind" 's/^\[  PASSED  \] ([0-9]+) tests?.*/\1/p' "$BRIVANT_ROOT/build/valgrind-tests.log"

# The OPC UA server: its station table, users, nodes, and a unit unplugged
# under a subscription (the stack, its callbacks and serve's readers).
opcua_log="$BRIVANT_ROOT/build/valgrind-opcua.log"
BRIVANT_OPCUA_CLIENT="$BRIVANT_ROOT/tests/opcua-client/client.mjs" \
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
    --fair-sched=yes --log-file="$opcua_log" \
    "$BRIVANT_ROOT/build/tests/brivant_tool_tests" --gtest_filter='Opcua*' |
    tee "$BRIVANT_ROOT/build/valgrind-opcua-tests.log" | grep -E "^\[  (PASSED|FAILED|SKIPPED)|tests? from .* ran"
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|All heap blocks were freed" "$opcua_log" |
    sed 's/^==[0-9]*== /valgrind (OPC UA): /'
count_matched "OPC UA tests under valgrind" 's/^\[  PASSED  \] ([0-9]+) tests?.*/\1/p' \
    "$BRIVANT_ROOT/build/valgrind-opcua-tests.log"
echo "valgrind: memcheck clean ($(( $(date +%s) - started )) s)"
