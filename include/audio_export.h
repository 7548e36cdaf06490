// Only the classes of the service's interface leave libaudio.so.0.
#pragma once

#if defined(AUDIO_BUILDING_LIBRARY)
#define AUDIO_API __attribute__((visibility("default")))
#else
#define AUDIO_API
#endif
