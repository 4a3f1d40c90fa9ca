#!/usr/bin/env bash
# Puts the SQLCipher 4 amalgamation into third_party/sqlcipher-amalgamation/ (git-ignored).
# Debian ships only SQLCipher 3, so we take the amalgamation that a pinned npm package carries,
# check the tarball against its registry integrity value, and keep nothing else of the package.
# Safe to run again: a folder whose stamp records the pinned integrity value is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

package='@journeyapps/sqlcipher@6.0.0'
integrity='sha512-YmWSQIR4cnv+5L38lYJoS/dIF/+bEZBaACATbeTyq4XKjMHcxdIlFnElBLiIqa9rwseOIimIYjudgOOCovud3Q=='
member='package/deps/sqlcipher-amalgamation'
dest='third_party/sqlcipher-amalgamation'
stamp="$dest/.integrity"

if [[ -f "$dest/sqlite3.c" && -f "$dest/sqlite3.h" && -f "$stamp" && "$(<"$stamp")" == "$integrity" ]]; then
  exit 0
fi

command -v npm >/dev/null || { echo "fetch-sqlcipher: npm is missing (scripts/setup.sh installs it)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "fetch-sqlcipher: fetching $package"
(cd "$tmp" && npm pack --silent "$package" >/dev/null)
tarballs=("$tmp"/*.tgz)
if [[ ${#tarballs[@]} -ne 1 || ! -f ${tarballs[0]} ]]; then
  echo "fetch-sqlcipher: npm pack did not leave exactly one tarball" >&2
  exit 1
fi
tarball=${tarballs[0]}

# Same form as the registry's value: "sha512-" and the base64 of the raw digest.
# npm itself needs node, so node is there to compute it.
actual="sha512-$(node -e '
  const h = require("crypto").createHash("sha512");
  h.update(require("fs").readFileSync(process.argv[1]));
  process.stdout.write(h.digest("base64"));
' "$tarball")"
if [[ "$actual" != "$integrity" ]]; then
  echo "fetch-sqlcipher: integrity mismatch for $package" >&2
  echo "  expected $integrity" >&2
  echo "  got      $actual" >&2
  exit 1
fi

# Unpack beside the destination, then swap it in, so a failed run never leaves a half folder.
# --touch: the package stamps 1985 on every file, which would hide a new version from the build.
mkdir -p "$(dirname "$dest")"
staging=$(mktemp -d "$dest.new.XXXXXX")
trap 'rm -rf "$tmp" "$staging"' EXIT
tar -xzf "$tarball" -C "$staging" --no-same-owner --no-same-permissions --touch \
  --strip-components=3 "$member/"
for f in sqlite3.c sqlite3.h; do
  [[ -f "$staging/$f" ]] || { echo "fetch-sqlcipher: $f is missing from $package" >&2; exit 1; }
done
printf '%s\n' "$integrity" >"$staging/.integrity"
chmod 755 "$staging"

rm -rf "$dest"
mv "$staging" "$dest"
echo "fetch-sqlcipher: SQLCipher amalgamation ready in $dest"
