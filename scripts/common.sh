# Shared by the run and test scripts.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velmora-ccache}
# Paths relative to the checkout, so other build folders and fresh clones hit the same cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Debug info names the compile folder; without this every checkout would have its own cache.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# rcc writes each resource file's modification time into its generated source, which a fresh
# checkout gives anew: a fixed time lets that large compile come from the cache too.
export QT_RCC_SOURCE_DATE_OVERRIDE=${QT_RCC_SOURCE_DATE_OVERRIDE:-1}
