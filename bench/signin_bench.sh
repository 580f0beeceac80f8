#!/bin/sh
# Runs the sign-in benchmark of an existing build against its own kiv binary.
# Usage: bench/signin_bench.sh [accounts] [rounds]   (BUILD=build by default)
set -e
BUILD=${BUILD:-build}
exec "$BUILD/bench/signin_bench" "$BUILD/kiv" "$@"
