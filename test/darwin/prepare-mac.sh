#!/usr/bin/env bash
# On a Mac (the macOS CI job): builds the stand-in Volume.framework from the
# stand-in VolumeControl that the tests use, with the install name that the
# module links by, and installs it in /Library/Frameworks (FRAMEWORKS to
# choose another folder); then builds the suite's control addon against it
# and points test/build/darwin at the module that `npm ci` builds.
set -euo pipefail

if [ "$(uname -s)" != Darwin ]; then
  echo "prepare-mac: this is for macOS; on Linux the test build makes the stand-ins" >&2
  exit 2
fi

cd "$(dirname "$0")/../.."
frameworks=${FRAMEWORKS:-/Library/Frameworks}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

framework="$work/Volume.framework"
mkdir -p "$framework/Versions/A/Resources"
clang++ -std=c++17 -fno-objc-arc -dynamiclib -mmacosx-version-min=10.10 \
  -install_name @rpath/Volume.framework/Versions/A/Volume \
  -current_version 1.0.0 -compatibility_version 1.0.0 \
  -framework Foundation \
  -o "$framework/Versions/A/Volume" test/darwin/VolumeControl.mm
cat > "$framework/Versions/A/Resources/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key>
  <string>Volume</string>
  <key>CFBundleIdentifier</key>
  <string>com.example.mixer-trim.stand-in.Volume</string>
  <key>CFBundlePackageType</key>
  <string>FMWK</string>
  <key>CFBundleVersion</key>
  <string>1.0.0</string>
</dict>
</plist>
PLIST
ln -s A "$framework/Versions/Current"
ln -s Versions/Current/Volume "$framework/Volume"
ln -s Versions/Current/Resources "$framework/Resources"

sudo_if_needed() {
  if [ -w "$frameworks" ]; then "$@"; else sudo "$@"; fi
}
sudo_if_needed rm -rf "$frameworks/Volume.framework"
sudo_if_needed cp -R "$framework" "$frameworks/"
otool -D "$frameworks/Volume.framework/Volume"

# The control addon reads what the stand-in saw; the module itself is the
# one the install step builds.
node_include=$(node -p "require('path').resolve(process.execPath, '..', '..', 'include', 'node')")
mkdir -p test/build/darwin
clang++ -std=c++17 -bundle -undefined dynamic_lookup -isystem "$node_include" \
  -DNODE_GYP_MODULE_NAME=darwin_control \
  -F"$frameworks" -framework Volume -Wl,-rpath,"$frameworks" \
  -o test/build/darwin/darwin_control.node test/darwin/control.cpp
ln -sf ../../../lib/mixerTrim/build/Release/volume.node test/build/darwin/volume.node
echo "prepare-mac: Volume.framework in $frameworks; test/build/darwin ready"
