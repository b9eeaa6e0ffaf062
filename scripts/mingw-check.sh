#!/usr/bin/env bash
# mingw-check.sh FOLDER...: compiles every C++ source in each folder, syntax
# only, against MinGW-w64's Windows headers (an implementation of them
# independent of our Platform/ stand-in) plus our Platform/Asio headers. A
# source that compiles against our stand-in but not here uses a name or a
# type the real headers do not have as we declared it: ours is then wrong.
# Like our stand-in, the generic names are the wide ("W") calls (UNICODE).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
compiler=x86_64-w64-mingw32-g++-posix
command -v "$compiler" >/dev/null || { echo "mingw-check: $compiler is missing (scripts/install-deps.sh)"; exit 1; }
includes=(-I. -IPlatform/Asio/include)
failed=0
for folder in "$@"; do
  for source in "$folder"/*.cpp; do
    [ -e "$source" ] || continue
    if "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DUNICODE -D_UNICODE \
        "${includes[@]}" -I"$folder" "$source"; then
      echo "ok      $source"
    else
      echo "FAILED  $source"
      failed=1
    fi
  done
done
exit $failed
