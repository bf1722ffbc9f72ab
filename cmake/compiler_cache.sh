#!/bin/sh
# The compiler launcher: runs a compile through ccache (its path is the first
# argument) in depend mode. On a miss ccache then takes the headers to hash
# from the compiler's own dependency list (-MD) instead of running the
# preprocessor over every header once more before the compile, which in a
# cold build cost as much as compiling a small file.
#   compiler_cache.sh [sloppiness=LIST] CCACHE COMPILER ARGS...
# sloppiness=LIST: what the cache may overlook (a precompiled header needs
# pch_defines,time_macros).
export CCACHE_DEPEND=1
case "$1" in
  sloppiness=*) export CCACHE_SLOPPINESS="${1#sloppiness=}"; shift ;;
esac
exec "$@"
