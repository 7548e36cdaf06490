#!/usr/bin/env bash
# scripts/demo.sh run as a person runs it, into a directory that already holds files of theirs: the
# demo's captures and pictures appear there and every other file survives, untouched.
#
# Usage: demo_keeps_files_check.sh AUDIO_SIM [DEMO_SH]
set -euo pipefail
sim=$1
demo=${2:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/demo.sh}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

echo "a recording of mine" >"$dir/my-recording.wav"
echo "a picture of mine" >"$dir/holiday.png"
mkdir "$dir/notes" && echo "kept" >"$dir/notes/todo.txt"

AUDIO_SIM=$sim "$demo" "$dir" >"$dir.log" 2>&1 || {
    cat "$dir.log"
    rm -f "$dir.log"
    echo "demo.sh failed"
    exit 1
}
said=$(cat "$dir.log")
rm -f "$dir.log"

fail=0
# The speaker's spectrogram covers the band of its tones (300 Hz and 1 kHz), not 0..24 kHz.
if command -v sox >/dev/null && ! grep -q "speaker-spectrum.png (0..4 kHz)" <<<"$said"; then
    echo "the speaker's spectrogram is not drawn over the band of its tones:"
    grep "spectrogram of" <<<"$said"
    fail=1
fi
[ "$(cat "$dir/my-recording.wav")" = "a recording of mine" ] || { echo "my-recording.wav is gone or changed"; fail=1; }
[ "$(cat "$dir/holiday.png")" = "a picture of mine" ] || { echo "holiday.png is gone or changed"; fail=1; }
[ "$(cat "$dir/notes/todo.txt")" = "kept" ] || { echo "notes/todo.txt is gone or changed"; fail=1; }
for made in tone-1k.wav filtered-1k.wav speaker.wav pn.wav filtered-1k-waveform.png; do
    [ -s "$dir/$made" ] || { echo "the demo did not leave $made"; fail=1; }
done
# Nothing of the demo's own work is left behind but its files.
if compgen -G "$dir/.demo.*" >/dev/null; then
    echo "the demo left its working directory behind"
    fail=1
fi
[ $fail -eq 0 ] && echo "the demo's files are in $dir beside the user's, which survived"
exit $fail
