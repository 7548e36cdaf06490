#!/usr/bin/env bash
# The audio service on the live simulated instrument: runs examples/live-demo.script in audio-sim,
# keeps the WAV captures and the waveform pictures it draws in one directory, and draws the captures'
# spectrograms beside them as PNG files (with sox).
#
# Usage: scripts/demo.sh [--panel] [OUTPUT_DIR]      (default build/demo; $AUDIO_SIM names the audio-sim binary)
#
#   --panel   the same demo with audio-panel on it (open the address it prints; $AUDIO_PANEL names the binary,
#             $AUDIO_PANEL_PORT its port, 8025): the simulator stays up after the demo until Ctrl-C
set -euo pipefail

panel=no
if [ "${1:-}" = --panel ]; then
    panel=yes
    shift
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sim=${AUDIO_SIM:-$root/build/native/tools/audio-sim}
out=${1:-$root/build/demo}

if [ ! -x "$sim" ]; then
    echo "demo: no $sim; build first (scripts/setup.sh)" >&2
    exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/*.wav "$out"/*.png

if [ "$panel" = yes ]; then
    panel_bin=${AUDIO_PANEL:-$root/build/native/tools/audio-panel}
    [ -x "$panel_bin" ] || { echo "demo: no $panel_bin; build first (scripts/setup.sh)" >&2; exit 1; }
    "$panel_bin" --no-browser --port "${AUDIO_PANEL_PORT:-8025}" >"$out/panel.log" 2>&1 &
    panel_pid=$!
    trap 'kill "$panel_pid" 2>/dev/null || true; wait "$panel_pid" 2>/dev/null || true' EXIT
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
(cd "$out" && "$sim" --live "$root/examples/live-demo.script")

echo
# The files of one kind in the order the demo made them, oldest first.
made() { find "$out" -maxdepth 1 -name "*.$1" -printf '%T@ %p\n' | sort -n | cut -d' ' -f2-; }

if command -v sox >/dev/null; then
    made wav | while IFS= read -r wav; do
        name=$(basename "$wav" .wav)
        echo "spectrogram of $name.wav in $name-spectrum.png"
        sox "$wav" -n spectrogram -x 800 -y 257 -z 100 -t "audio-sim: $name" -c "" -o "$out/$name-spectrum.png"
    done
else
    echo "(no sox here: no spectrograms)"
fi
# In the order the demo made them.
echo "Captures (48 kHz, 32-bit mono WAV):"
made wav | sed 's/^/  /'
echo "Pictures (waveforms: level in full scale against time in ms; spectrograms: time across, 0..24 kHz up,"
echo "level as colour):"
made png | sed 's/^/  /'
# Listening needs a sound card (and sox's play); without one, the pictures are the way to look.
if [ -s /proc/asound/cards ] && ! grep -q "no soundcards" /proc/asound/cards && command -v play >/dev/null; then
    echo "Listen to one with: play FILE"
else
    echo "(no sound card here: copy the WAV files to a machine with one to listen, or look at the pictures)"
fi
