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

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

std::string make_temp_dir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/audio-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

} // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() { nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

static std::string set_root(const std::string& root)
{
    instrument_set_root(root.c_str());
    return root;
}

Instrument::Instrument() : dir(), bank(set_root(dir.path())), driver(dir.path()) {}

Message::Message(size_t bytes) : bytes_(bytes < 16 ? 16 : bytes, 0) {}

Message::Message(uint8_t dst, uint32_t command_word, const std::vector<uint32_t>& payload)
    : bytes_(16 + 4 * payload.size(), 0)
{
    setWord(0, uint32_t(dst) << 16 | uint32_t(4 + payload.size()));
    setWord(3, command_word);
    for (size_t k = 0; k < payload.size(); ++k)
        setWord(4 + k, payload[k]);
}

void Message::setWord(size_t k, uint32_t value)
{
    if (4 * k + 4 > bytes_.size())
        throw std::out_of_range("message word");
    bytes_[4 * k] = uint8_t(value >> 24);
    bytes_[4 * k + 1] = uint8_t(value >> 16);
    bytes_[4 * k + 2] = uint8_t(value >> 8);
    bytes_[4 * k + 3] = uint8_t(value);
}

bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    for (int waited = 0; !done(); ++waited) {
        if (waited >= timeout_ms)
            return false;
        usleep(1000);
    }
    return true;
}

void ServiceTest::prepare()
{
    instrument = std::make_unique<Instrument>();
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
    delete service;
    service = nullptr;
}

void ServiceTest::drain()
{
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
