#!/usr/bin/env bash
# Fails when a build, test, benchmark or demo file refers to a path above the checkout: a
# newcomer's clone has nothing beside it. Prints each offending line.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/../.."
# The shapes a path above the tree takes: a climb out of the source or build root, or the sibling
# folder the team's notes live in.
pattern='(CMAKE_(CURRENT_)?SOURCE_DIR\}?/\.\.|ROOT/\.\.|\.\./shared/)'
hits=$(git ls-files -z -- ':!:*.md' ':!:wg/testdata/*' ':!:tools/checks/self_contained.sh' |
  xargs -0 grep -nE "$pattern" -- 2>/dev/null || true)
if [ -n "$hits" ]; then
  echo "files refer to paths outside the checkout:" >&2
  echo "$hits" >&2
  exit 1
fi
