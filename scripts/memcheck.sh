#!/usr/bin/env bash
# The valgrind stage's test launcher (CMAKE_CROSSCOMPILING_EMULATOR): runs one
# test program under memcheck.  Any memcheck error, or any block definitely or
# indirectly lost, makes the test fail with status 99.
exec valgrind --quiet --error-exitcode=99 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
  --track-origins=yes --num-callers=30 "$@"
