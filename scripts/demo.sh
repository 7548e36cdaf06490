#!/usr/bin/env bash
# The audio service on the live simulated instrument: runs examples/live-demo.script in audio-sim,
# keeps the WAV captures and the waveform pictures it draws in one directory, and draws the captures'
# spectrograms beside them as PNG files (with sox).
#
# Usage: scripts/demo.sh [--panel] [OUTPUT_DIR]      (default build/demo; $AUDIO_SIM names the audio-sim binary)
#
#   --panel   the same demo with audio-panel on it (open the address it prints; $AUDIO_PANEL names the binary,
#             $AUDIO_PANEL_PORT its port, 8025): the simulator stays up after the demo until Ctrl-C
#
# The demo works in a fresh directory of its own inside OUTPUT_DIR and moves only the files it made
# there into OUTPUT_DIR: a file of the same name is replaced, every other file is left as it is.
set -euo pipefail

# The comment above is the usage: --help prints it.
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

panel=no
case ${1:-} in
-h | --help)
    usage
    exit 0
    ;;
--panel)
    panel=yes
    shift
    ;;
-*)
    echo "demo: unknown option '$1'" >&2
    usage >&2
    exit 2
    ;;
esac
[ $# -le 1 ] || {
    usage >&2
    exit 2
}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sim=${AUDIO_SIM:-$root/build/native/tools/audio-sim}
out=${1:-$root/build/demo}

# The demo runs in a directory of its own: a relative path or a name on the PATH is resolved here.
case $sim in
/*) ;;
*/*) sim=$PWD/$sim ;;
*) sim=$(command -v "$sim" || echo "$sim") ;;
esac
if [ ! -x "$sim" ]; then
    echo "demo: no $sim; build first (scripts/setup.sh)" >&2
    exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "$out/.demo.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ "$panel" = yes ]; then
    panel_bin=${AUDIO_PANEL:-$root/build/native/tools/audio-panel}
    [ -x "$panel_bin" ] || { echo "demo: no $panel_bin; build first (scripts/setup.sh)" >&2; exit 1; }
    "$panel_bin" --no-browser --port "${AUDIO_PANEL_PORT:-8025}" >"$out/panel.log" 2>&1 &
    panel_pid=$!
    trap 'kill "$panel_pid" 2>/dev/null || true; wait "$panel_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
    for _ in $(seq 50); do
        grep -q 'open http' "$out/panel.log" 2>/dev/null && break
        kill -0 "$panel_pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -q 'open http' "$out/panel.log" || { cat "$out/panel.log" >&2; exit 1; }
    echo "demo: the panel: $(sed -n 's/^audio-panel: open //p' "$out/panel.log") (open it in a browser)"
    (cd "$out" && "$sim" <(cat "$root/examples/live-demo.script"
        echo "echo the demo is done: the panel stays live until Ctrl-C"
        echo "wait 3600") --live --listen) || true
    exit 0
fi

# The TDM report arrives on standard error, with the service's other messages.
(cd "$work" && "$sim" --live "$root/examples/live-demo.script")

# The demo's own files of one kind (by name), in the order it made them, oldest first.
made() { find "$work" -maxdepth 1 -name "*.$1" -printf '%T@ %f\n' | sort -n | cut -d' ' -f2-; }

mapfile -t captures < <(made wav)
echo
if command -v sox >/dev/null; then
    for wav in "${captures[@]}"; do
        name=$(basename "$wav" .wav)
        # The band the content lies in: up to four times its rough frequency (sox stat), so that a tone
        # of 300 Hz is not squeezed into the bottom pixels of a 0..24 kHz axis.
        rough=$(sox "$work/$wav" -n stat 2>&1 | awk '/Rough/ {printf "%d", $3}')
        top=24000
        for band in 2000 4000 8000; do
            if [ "${rough:-0}" -gt 0 ] && [ $((4 * rough)) -le $band ]; then
                top=$band
                break
            fi
        done
        echo "spectrogram of $name.wav in $name-spectrum.png (0..$((top / 1000)) kHz)"
        resample=()
        [ $top -eq 24000 ] || resample=(rate -v $((2 * top)))
        sox "$work/$wav" -n "${resample[@]}" spectrogram -x 800 -y 257 -z 100 \
            -t "audio-sim: $name, 0..$((top / 1000)) kHz" -c "" -o "$work/$name-spectrum.png"
    done
else
    echo "(no sox here: no spectrograms)"
fi
mapfile -t pictures < <(made png)
for file in "${captures[@]}" "${pictures[@]}"; do
    mv -f -- "$work/$file" "$out/$file"
done

echo "Captures (48 kHz, 32-bit mono WAV):"
printf '  %s\n' "${captures[@]/#/$out/}"
echo "Pictures (waveforms: level in full scale against time in ms; spectrograms: time across, frequency up"
echo "over the band each capture's content covers (its title says which), level as colour):"
[ ${#pictures[@]} -eq 0 ] || printf '  %s\n' "${pictures[@]/#/$out/}"
# Listening needs a sound card (and sox's play); without one, the pictures are the way to look.
if [ -s /proc/asound/cards ] && ! grep -q "no soundcards" /proc/asound/cards && command -v play >/dev/null; then
    echo "Listen to one with: play FILE"
else
    echo "(no sound card here: copy the WAV files to a machine with one to listen, or look at the pictures)"
fi
