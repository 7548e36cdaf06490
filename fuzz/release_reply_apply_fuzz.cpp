// Replies to an output route's release, through the route's own handling of them, called here as the
// route's release calls it after each receive, without a socket, a thread or the simulated driver:
// inputs run thousands a second. The release_reply target beside this one takes the whole way.
//
// An input is as the release_reply target's: a run of datagrams (2-byte length, then the bytes) that
// reach the route's socket once it has asked for its release, each received into a cleared buffer of
// the driver's datagram size, cut to it. When they run out, the next wait for one finds nothing.
//
// Checked against a plain model: the answer is the first datagram exactly one record long, whatever came
// before it, and nothing after it is looked at; the release is accepted when that answer's type byte is
// no refusal, and fails when it is one or when no answer came.

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_instrument.h"
#include "outroute_replies.h"

namespace {

constexpr int kDatagramsPerInput = 8;
constexpr size_t kLongestDatagram = 2 * NL_FRAME_BYTES;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<unsigned char[]> received(new unsigned char[NL_FRAME_BYTES]);
    auto* record = reinterpret_cast<reg_msg*>(received.get());

    // The route's side: look at each datagram until one is the answer.
    outroute::ReleaseReply reply = outroute::ReleaseReply::NotYet;
    int taken = 0;
    int answerAt = -1; // the model's
    bool modelAccepts = false;
    int seen = 0;
    auto take = [&](const uint8_t* bytes, size_t len) {
        if (answerAt < 0 && len == sizeof(reg_msg)) {
            answerAt = seen;
            modelAccepts = bytes[4] != NL_DEREG_REFUSED;
        }
        ++seen;
        if (reply != outroute::ReleaseReply::NotYet)
            return; // the route has its answer and reads no further
        std::memset(received.get(), 0, NL_FRAME_BYTES);
        const size_t got = len < size_t(NL_FRAME_BYTES) ? len : size_t(NL_FRAME_BYTES);
        std::memcpy(received.get(), bytes, got);
        reply = outroute::TakeReleaseReply(ssize_t(got), record);
        ++taken;
    };
    fuzzkit::for_each_datagram(data, size, kDatagramsPerInput, kLongestDatagram, take);
    if (reply == outroute::ReleaseReply::NotYet) {
        std::memset(received.get(), 0, NL_FRAME_BYTES);
        reply = outroute::TakeReleaseReply(-1, record); // the wait found nothing more
        if (reply != outroute::ReleaseReply::NotYet)
            fuzzkit::fail("a receive that found nothing was taken as an answer");
    }

    if (answerAt < 0) {
        if (reply != outroute::ReleaseReply::NotYet)
            fuzzkit::fail("a datagram that is no answer was taken as one");
        return 0;
    }
    if (reply == outroute::ReleaseReply::NotYet || taken != answerAt + 1)
        fuzzkit::fail("the answer was not the first datagram of one record");
    if ((reply == outroute::ReleaseReply::Accepted) != modelAccepts)
        fuzzkit::fail("the release was taken as accepted or refused against its answer's type");
    return 0;
}
