#!/usr/bin/env bash
# Formats the C++ sources with the project's .clang-format (clang-format 14).
#   scripts/format.sh          rewrite the files in place
#   scripts/format.sh --check  change nothing; list the files that differ and fail
# CLANG_FORMAT names another binary of the same major version.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "format.sh: $clang_format not found (Debian package clang-format)" >&2
  exit 2
fi
version=$("$clang_format" --version | sed -n 's/.*version \([0-9]*\).*/\1/p')
if [ "$version" != 14 ]; then
  # Other versions format some constructs differently: the check would flap.
  echo "format.sh: clang-format 14 expected, found version $version" >&2
  exit 2
fi

mode=fix
case "${1:-}" in
  --check) mode=check ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

# Tracked files only: build directories and generated code stay out.
mapfile -d '' files < <(git ls-files -z -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
  'bench/*.cpp' 'bench/*.hpp' 'tools/*.cpp' 'tools/*.hpp' 'tavrin/*.cpp' 'tavrin/*.hpp' \
  'fuzz/*.cpp' 'fuzz/*.hpp')

if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P 4 "$clang_format" -i --style=file
  exit 0
fi

mapfile -t differ < <(printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 4 sh -c \
  'for f; do "$0" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$clang_format" | sort)
if [ "${#differ[@]}" -ne 0 ]; then
  echo "format.sh: ${#differ[@]} of ${#files[@]} files are not formatted (run scripts/format.sh):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files formatted"
