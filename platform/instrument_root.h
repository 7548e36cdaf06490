// Where this host keeps its simulated instrument: the register files under ROOT/proc/ and the netlink
// rendezvous under ROOT/netlink/. Each test or simulator run uses a fresh ROOT of its own.
#pragma once

// Sets the root for this process; call before the service or the simulated driver starts.
void instrument_set_root(const char* dir);
// The root: what instrument_set_root set, else $AUDIO_INSTRUMENT_ROOT, else "/tmp/audio-instrument".
const char* instrument_root();
