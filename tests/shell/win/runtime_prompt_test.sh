#!/usr/bin/env bash
# The runtime prompt of the program itself, with the real WebView2 loader
# beside it and no runtime installed (Wine has none): the program shows the
# message box offering the runtime, and declining it ends the program with
# status 0 and one "Error: " line, without a window and without the profile
# folder it made at start.
#   runtime_prompt_test.sh velmorin.exe SCREENSHOT.png
# Needs DISPLAY (an X server without a window manager) and WINEPREFIX;
# uses xdotool and ImageMagick's import.
set -euo pipefail
program=$1
shot=$2
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY"; exit 1; }
[ -n "${WINEPREFIX:-}" ] || { echo "no WINEPREFIX"; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"; [ -z "${pid:-}" ] || kill "$pid" 2>/dev/null || true' EXIT

# The program's temporary folder, and the profile folders in it now (the
# program's housekeeping removes them; the one it makes is new).
temp=$(WINEDEBUG=-all wine cmd /c 'echo %TEMP%' 2>/dev/null | tr -d '\r')
temp=$(WINEDEBUG=-all winepath -u "$temp" 2>/dev/null)
[ -d "$temp" ] || { echo "no temporary folder: $temp"; exit 1; }
profiles() { find "$temp" -maxdepth 1 -name 'velmorin_wv2_*' -printf '%f\n' | sort; }
before=$(profiles)

WINEDEBUG=-all wine "$program" >"$out" 2>&1 &
pid=$!

# The message box is the program's only window with its title.
box=""
for _ in $(seq 1 600); do
  box=$(xdotool search --onlyvisible --name '^Velmorin$' 2>/dev/null | head -n1 || true)
  [ -n "$box" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "the program ended without asking:"; cat "$out"; exit 1; }
  sleep 0.1
done
[ -n "$box" ] || { echo "no message box appeared"; exit 1; }
windows=$(xdotool search --onlyvisible --name '^Velmorin$' | wc -l)
[ "$windows" = 1 ] || { echo "expected only the message box, found $windows windows"; exit 1; }
# The text is drawn just after the box is mapped.
for _ in $(seq 1 50); do
  import -window root "$shot"
  colours=$(convert "$shot" -format '%k' info:)
  [ "$colours" -gt 2 ] && break
  sleep 0.1
done
echo "screenshot: $shot"
profile=$(comm -13 <(echo "$before") <(profiles))
[ "$(echo "$profile" | grep -c .)" = 1 ] ||
  { echo "expected one new profile folder while the box is up, found: $profile"; exit 1; }

# "No" (its mnemonic is N).
xdotool windowfocus --sync "$box" 2>/dev/null || true
xdotool key --window "$box" n
status=0
wait "$pid" || status=$?
pid=""
# Wine writes the program's line ends as CR LF.
tr -d '\r' <"$out" >"$out.txt" && mv "$out.txt" "$out"
echo "exit status: $status"
cat "$out"
[ "$status" = 0 ] || { echo "the program must exit with status 0"; exit 1; }
grep -q '^Error: the WebView2 runtime is missing and its installation was declined$' "$out" ||
  { echo "the declined installation is not what ended the run"; exit 1; }
[ ! -e "$temp/$profile" ] || { echo "the profile folder is left: $temp/$profile"; exit 1; }
echo "profile folder removed: $temp/$profile"
