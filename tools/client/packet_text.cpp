/*
 * Formats one audio packet as a single line of text: the header fields go through a fixed buffer,
 * then the samples are appended one by one to a string that grows as needed.
 */
#include "packet_text.h"

#include <algorithm>
#include <cstdio>

std::string packet_text(const AudioPacket& p, size_t carried, size_t shown, bool hex)
{
    char head[200];
    std::snprintf(head, sizeof head,
                  "src %u dst %u length %u cmd 0x%08x | rate %u chan %u slot %u len %u format 0x%06x max %d time %u |",
                  unsigned(p.src), unsigned(p.dst), unsigned(p.length), unsigned(p.command), unsigned(p.sampleRate),
                  unsigned(p.chan), unsigned(p.sourceSlot), unsigned(p.len), unsigned(p.format), int(p.maxValue),
                  unsigned(p.timestamp));
    std::string text = head;
    // The smallest of the three bounds the loop, so a large request or a short samples vector
    // never reads past the end.
    const size_t n = std::min({shown, carried, p.samples.size()});
    for (size_t i = 0; i < n; ++i) {
        char word[16];
        if (hex)
            std::snprintf(word, sizeof word, " 0x%08x", unsigned(p.samples[i]));
        else
            std::snprintf(word, sizeof word, " %d", int(p.samples[i]));
        text += word;
    }
    if (n < carried)
        text += " ...";
    return text;
}
