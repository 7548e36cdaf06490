// The wire format of the bus socket, shared by the server (bus_socket.h) and its clients: a client
// needs this and nothing of the server.
//
// Every packet starts with a 4-byte ASCII tag; what follows depends on the tag:
//
//   client -> server
//     "HELO" version(1 byte, 1) cpu(1 byte, Cpu_ids 1..7) flags 0
//                                                               exactly 8 bytes, the first packet
//     "MESG" message                                            a bus message
//     "XREQ" text                                               an extra request (bus_socket.h)
//   server -> client
//     "OKAY" version cpu serviceCpu 0                           hello accepted, endpoint subscribed
//     "FAIL" text                                               hello refused; the server then closes
//     "MESG" message                                            a message delivered to the endpoint
//     "XREP" text                                               reply to the oldest unanswered request
//     "XERR" text                                               the same, when the request failed
//     "LOST" count(4 bytes, big-endian)                         messages dropped for this client
//
// A message is the bus's own image (big-endian words, header first) and exactly as long as the bus
// carries it: max(16, header `length` * 4) bytes, at most kMaxMessageBytes. A packet whose size
// disagrees with its header is dropped, not repaired: a sender that gets the length wrong has a bug that
// a guessed message would only hide. The message goes on the bus byte for byte (`src` included).
//
// A hello's flags: kHelloOwnAudio asks for the audio (AUD_DATA) of the routes the connection opens and no
// other; without it a connection that has opened none takes all its processor's audio, as a listener.
// The server decides what a connection opened (bus_socket.h's deliver hook); other bits are refused.
//
// A hello may name any processor but the service's own: the service's commands are not a client's to
// read. Either side checks whom it talks to (SO_PEERCRED: the same user; a client also trusts root)
// before it sends anything.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bussocket {

constexpr size_t kTagBytes = 4;
constexpr char kHello[] = "HELO";
constexpr char kAccepted[] = "OKAY";
constexpr char kRefused[] = "FAIL";
constexpr char kMessage[] = "MESG";
constexpr char kRequest[] = "XREQ";
constexpr char kReply[] = "XREP";
constexpr char kReplyError[] = "XERR";
constexpr char kLost[] = "LOST";

constexpr uint8_t kVersion = 1;
constexpr size_t kHelloBytes = 8;
constexpr uint8_t kHelloOwnAudio = 0x01;
constexpr size_t kHeaderBytes = 16;
constexpr size_t kMaxMessageBytes = 0xFFFF * 4; // the most a header's 16-bit `length` can claim
constexpr size_t kMaxPacketBytes = kTagBytes + kMaxMessageBytes;

inline bool hasTag(const uint8_t* packet, size_t bytes, const char* tag)
{
    return bytes >= kTagBytes && packet[0] == uint8_t(tag[0]) && packet[1] == uint8_t(tag[1]) &&
        packet[2] == uint8_t(tag[2]) && packet[3] == uint8_t(tag[3]);
}

// Bytes the bus carries for a message whose header claims `lengthWords`.
constexpr size_t messageBytes(uint16_t lengthWords)
{
    return size_t(lengthWords) * 4 < kHeaderBytes ? kHeaderBytes : size_t(lengthWords) * 4;
}

} // namespace bussocket
