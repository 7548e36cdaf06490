/*
 * Builds a test's world in layers, first the instrument, then the client endpoint, then the
 * service, and takes it down in reverse. Each send ends in drain(), so a test can read registers
 * straight after it.
 */
#include "instrument_fixture.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "instrument_root.h"
#include "msgq_observe.h"
#include "sim_bus.h"

namespace {
constexpr int kWaitMs = 20000; // a safety net only: tests wait for conditions, not for time
} // namespace

bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    // `waited` counts sleeps of 1 ms, so the time spent in `done` comes on top; with a time-out of
    // 0, `done` is still tested once.
    for (int waited = 0; !done(); ++waited) {
        if (waited >= timeout_ms)
            return false;
        usleep(1000);
    }
    return true;
}

void ServiceTest::prepare()
{
    instrument = std::make_unique<Instrument>("audio-test");
    client = simbus::openEndpoint(kClientCpu);
}

void ServiceTest::SetUp()
{
    prepare();
    startService();
}

void ServiceTest::TearDown()
{
    stopService();
    if (client)
        simbus::closeEndpoint(client);
    client = nullptr;
    instrument.reset();
}

void ServiceTest::startService()
{
    service = new AudioBase();
    ASSERT_TRUE(simbus::waitForSubscription(simbus::serviceCpu(), 0x0A010001, kWaitMs))
        << "the service never registered for control commands";
    // Back in its queue, the command task has finished its start-up (SubsysStatus is final).
    drain();
}

void ServiceTest::stopService()
{
    // Deleting null does nothing, so TearDown() also suits a test that has only called prepare().
    delete service;
    service = nullptr;
}

void ServiceTest::drain()
{
    // The bus comes first: a message still under way could reach the queue after the command task
    // was seen idle.
    ASSERT_TRUE(simbus::waitIdle(kWaitMs)) << "the bus never became idle";
    ASSERT_TRUE(msgQWaitIdle(service->Busy, kWaitMs)) << "the command task never came back to its queue";
}

void ServiceTest::send(uint32_t code, const std::vector<uint32_t>& payload)
{
    Message msg(simbus::serviceCpu(), uint32_t(AUDIO_SYSTEM) << 24 | code, payload);
    sendRaw(msg);
}

void ServiceTest::sendRaw(Message& msg)
{
    client->send(msg.hdr(), 0);
    drain();
}
