// The requests a client of the simulator's socket sends beside bus messages: any text goes through the
// one table of request handlers of a simulator in this process, as the server's request thread hands
// it over. An answer that succeeds is a JSON object; none crashes, and none blocks.
//
// The simulator is not live: no capture can start, so no input names a file to write.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim_answers.h"
#include "sim_requests.h"
#include "sim_session.h"

namespace {

SimSession* g_session = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SimSession::Options options;
    options.quiet = true;
    // What the words print is of no interest here.
    options.out = std::fopen("/dev/null", "w");
    options.err = options.out;
    g_session = new SimSession(options); // lives as long as the process
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string request(reinterpret_cast<const char*>(data), size);
    const BusSocketServer::ExtraReply reply = answer_request(*g_session, request);
    if (reply.ok) {
        Json answer;
        std::string error;
        if (!decode_answer(reply.text, answer, error))
            std::abort(); // a successful answer is data
    } else if (reply.text.empty()) {
        std::abort(); // a refusal always says why
    }
    return 0;
}
