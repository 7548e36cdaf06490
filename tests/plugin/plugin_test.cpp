// libaudio.so.0 loaded as a host application may load it: as a plug-in, with dlopen (RTLD_NOW |
// RTLD_LOCAL), the service brought up and down through the symbols it exports, and dlclose; several
// times in one process. This program is not linked against the library; it brings the bus and the queue
// service (the stand-ins, in the role of the instrument's) and the simulated instrument.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <new>

#include "audio.h"
#include "instrument.h"
#include "msgq_observe.h"
#include "sim_bus.h"

namespace {

constexpr int kWaitMs = 20000; // a safety net only: the test waits for conditions
constexpr uint32_t kControlWord = 0x0A010001;

// The Itanium C++ ABI's complete-object constructor and destructor of AudioBase, as a loader finds them.
using Structor = void (*)(AudioBase*);

class Plugin {
public:
    Plugin() : handle_(dlopen(AUDIO_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL)) {}
    ~Plugin()
    {
        if (handle_)
            dlclose(handle_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    void* handle() const { return handle_; }
    Structor structor(const char* name) const { return reinterpret_cast<Structor>(dlsym(handle_, name)); }
    int close()
    {
        int rc = dlclose(handle_);
        handle_ = nullptr;
        return rc;
    }

private:
    void* handle_;
};

TEST(Plugin, LoadsRunsAndUnloadsThreeTimesInOneProcess)
{
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(testing::Message() << "cycle " << cycle);
        Instrument instrument("audio-plugin");
        instrument.bank.set("kavoac97/pwr_ctrl", 0);
        Dispatcher* client = simbus::openEndpoint(PARAM_DSP);

        Plugin plugin;
        ASSERT_NE(plugin.handle(), nullptr) << dlerror();
        Structor construct = plugin.structor("_ZN9AudioBaseC1Ev");
        Structor destruct = plugin.structor("_ZN9AudioBaseD1Ev");
        ASSERT_NE(construct, nullptr);
        ASSERT_NE(destruct, nullptr);

        auto* service = static_cast<AudioBase*>(::operator new(sizeof(AudioBase)));
        construct(service);
        ASSERT_TRUE(simbus::waitForSubscription(simbus::serviceCpu(), kControlWord, kWaitMs));
        EXPECT_EQ(instrument.bank.get("kavoac97/pwr_ctrl"), 0x8000u) << "the codec was not initialised";

        // One command through the bus, applied by the loaded service's command task.
        BusMessage speaker(simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | AUD_SPKR_TS, {uint32_t(0x1B + cycle)});
        client->send(speaker.hdr(), 0);
        ASSERT_TRUE(simbus::waitIdle(kWaitMs));
        ASSERT_TRUE(msgQWaitIdle(service->Busy, kWaitMs));
        EXPECT_EQ(instrument.bank.get("kavoac97/out_slot1"), uint32_t(0x1B + cycle));

        // Down, then unloaded: a thread of the service still running would now run unmapped code.
        destruct(service);
        ::operator delete(service);
        EXPECT_EQ(plugin.close(), 0) << dlerror();
        // Really unloaded, so the next cycle maps it afresh (nothing in it pins it in the process).
        void* still = dlopen(AUDIO_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_EQ(still, nullptr) << "libaudio.so.0 stayed loaded after dlclose";
        if (still)
            dlclose(still);
        simbus::closeEndpoint(client);
    }
}

} // namespace
