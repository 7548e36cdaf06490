// The routing as a Graphviz graph: what feeds what, from the sources to the codec outputs and the
// clients of the output routes. The DOT text is made here (it is the stable, comparable form); Graphviz's
// `dot` draws it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "audio_state.h"
#include "replacing_file.h"

// Builds the DOT text of an instrument's routing from a decoded AudioState and delivers it as text
// or as a picture. routing_dot first gathers the timeslots in use, then writes the nodes and last
// the edges; the helpers above it supply the label and shape of each node. write_routing_graph
// takes that finished text and lets the ending of the path choose between writing it out and
// piping it through a child process. The two share nothing but the string, so the text can be
// compared without Graphviz installed.
extern char** environ;

namespace {

// Gives the slot's number and name, then a second line for the slot's role if it has one: slot 17
// reads "filter 2" there, while slots such as 12 or 30 get one line.
std::string slotLabel(const AudioState& s, int t)
{
    const std::string name = timeslot_name(uint32_t(t), s.ts10.code, s.ts11.code);
    std::string kind;
    if (t <= 3)
        kind = "input route " + std::to_string(t);
    else if (t <= 9)
        kind = "function generator " + std::to_string(t - 4);
    else if (t <= 11)
        kind = "codec input";
    else if (t >= 15 && t <= 26)
        kind = "filter " + std::to_string(t - 15);
    else if (t == 27)
        kind = "demod audio";
    else if (t == 28)
        kind = "PN sequence";
    else if (t >= 36 && t <= 39)
        kind = "summing block " + std::to_string(t - 36) + ", gain " + std::to_string(s.summing[size_t(t - 36)].gain);
    // The doubled backslash puts the two characters \n into the DOT text, which Graphviz turns
    // into a line break inside the label.
    return std::to_string(t) + " " + name + (kind.empty() ? "" : "\\n" + kind);
}

const char* slotShape(int t)
{
    if (t >= 15 && t <= 26)
        return "box";
    if (t >= 36 && t <= 39)
        return "invtrapezium";
    return "ellipse";
}

// A volume or level is an attenuation: 0 is the loudest, and the label says so rather than "volume 0".
std::string outputLabel(const char* what, const AudioState::Output& o, const char* levelWord)
{
    // With levelWord "volume", a value of 12 reads "volume 12 below the loudest".
    const std::string level = o.volume == 0
        ? std::string("loudest")
        : std::string(levelWord) + " " + std::to_string(o.volume) + " below the loudest";
    return std::string(what) + "\\n" + level + ", gain " + std::to_string(o.gain) +
        (o.hostAudio ? ", host audio" : "") + (o.on ? "" : "\\nmuted");
}

} // namespace

std::string routing_dot(const AudioState& s)
{
    // A set declares a slot once however many blocks use it, and its ascending order keeps the
    // text the same for the same state.
    std::set<int> slots;
    // Drops both marks for "none": -1 for a source and 63 for an output's timeslot.
    auto used = [&](int t) {
        if (t >= 0 && t < 63)
            slots.insert(t);
    };
    // Each slot that an edge below names must be gathered here, or Graphviz would make up a plain
    // node without label or shape for it.
    for (size_t f = 0; f < 12; ++f)
        if (s.filters[f].source >= 0) {
            used(s.filters[f].source);
            used(int(15 + f));
        }
    for (size_t b = 0; b < 4; ++b)
        if (!s.summing[b].members.empty()) {
            used(int(36 + b));
            for (int m : s.summing[b].members)
                used(m);
        }
    used(int(s.speaker.timeslot));
    used(int(s.demod.timeslot));
    for (const AudioState::OutRoute& r : s.outputRoutes)
        used(r.timeslot);
    // Channel 0 is a real channel, so the test is for -1 and not for zero.
    for (size_t r = 0; r < 4; ++r)
        if (s.inputRoutes[r] >= 0)
            used(int(r));

    std::ostringstream dot;
    dot << "digraph audio {\n"
        << "    rankdir=LR;\n"
        << "    node [fontname=\"Helvetica\", fontsize=10];\n"
        << "    edge [fontname=\"Helvetica\", fontsize=9];\n";
    for (size_t r = 0; r < 4; ++r)
        if (s.inputRoutes[r] >= 0)
            dot << "    chan" << r << " [shape=cds, label=\"bus channel " << s.inputRoutes[r] << "\"];\n";
    for (int t : slots)
        dot << "    t" << t << " [shape=" << slotShape(t) << ", label=\"" << slotLabel(s, t) << "\"];\n";
    // Both outputs are drawn even when muted or without a timeslot; dashes mark the muted state.
    dot << "    speaker [shape=house, label=\"" << outputLabel("speaker", s.speaker, "volume") << "\""
        << (s.speaker.on ? "" : ", style=dashed") << "];\n";
    dot << "    demod [shape=house, label=\"" << outputLabel("demod output", s.demod, "level") << "\""
        << (s.demod.on ? "" : ", style=dashed") << "];\n";
    // Node and entry together form the identifier, so node 1, entry 2 becomes route1_2, the same
    // name the edge uses below.
    for (const AudioState::OutRoute& r : s.outputRoutes)
        dot << "    route" << r.node << "_" << r.entry << " [shape=component, label=\"processor " << r.processor
            << ", channel " << r.channel << "\\nlength " << r.length << ", decimation " << r.decimation << "\"];\n";

    for (size_t r = 0; r < 4; ++r)
        if (s.inputRoutes[r] >= 0)
            dot << "    chan" << r << " -> t" << r << " [label=\"protocol " << 26 + r << "\"];\n";
    // Filter 2 with source 10 gives "t10 -> t17".
    for (size_t f = 0; f < 12; ++f)
        if (s.filters[f].source >= 0)
            dot << "    t" << s.filters[f].source << " -> t" << 15 + f << ";\n";
    for (size_t b = 0; b < 4; ++b)
        for (int m : s.summing[b].members)
            dot << "    t" << m << " -> t" << 36 + b << ";\n";
    if (s.speaker.timeslot < 63)
        dot << "    t" << s.speaker.timeslot << " -> speaker" << (s.speaker.on ? "" : " [style=dashed]") << ";\n";
    if (s.demod.timeslot < 63)
        dot << "    t" << s.demod.timeslot << " -> demod" << (s.demod.on ? "" : " [style=dashed]") << ";\n";
    for (const AudioState::OutRoute& r : s.outputRoutes)
        dot << "    t" << r.timeslot << " -> route" << r.node << "_" << r.entry << ";\n";
    dot << "}\n";
    return dot.str();
}

bool write_routing_graph(const std::string& dot, const std::string& path, std::string& error)
{
    auto endsWith = [&](const char* ext) {
        const size_t n = std::strlen(ext);
        // The strict comparison refuses a path that is nothing but the ending, such as ".svg".
        return path.size() > n && path.compare(path.size() - n, n, ext) == 0;
    };
    if (path == "-") {
        std::fputs(dot.c_str(), stdout);
        // Flushing here lets a failed write of buffered text show in the result.
        return std::fflush(stdout) == 0;
    }
    if (endsWith(".dot") || endsWith(".gv")) {
        return replace_file_text(path, dot, &error);
    }
    const char* format = endsWith(".svg") ? "-Tsvg" : endsWith(".png") ? "-Tpng" : nullptr;
    if (!format) {
        error = "'" + path + "': the name says neither .svg, .png nor .dot";
        return false;
    }
    // The DOT text goes to Graphviz on its standard input.
    int in[2];
    if (pipe(in) != 0) {
        error = std::string("cannot run dot: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // The child must not keep the write end, or it would hold its own input open and never see the
    // end of the text.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    // Option and path form one argument and no shell is involved, so spaces in the path need no
    // quoting.
    std::string out = "-o" + path;
    char* argv[] = {const_cast<char*>("dot"), const_cast<char*>(format), &out[0], nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "dot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    // posix_spawnp returns the error number itself, so the message uses rc and not errno.
    if (rc != 0) {
        ::close(in[1]);
        error = std::string("cannot run Graphviz's dot (Debian package graphviz): ") + std::strerror(rc);
        return false;
    }
    size_t at = 0;
    // A pipe may take only part of the text, so the loop goes on from what was accepted. An error
    // leaves the loop, and the child is still waited for.
    while (at < dot.size()) {
        const ssize_t n = ::write(in[1], dot.data() + at, dot.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += size_t(n);
    }
    ::close(in[1]);
    // The write end is closed before this wait because dot reads until end of input; the other
    // order could leave both processes waiting for each other.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit code means something only after a normal exit, so a child ended by a signal counts
    // as a failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "Graphviz's dot could not draw " + path;
        return false;
    }
    return true;
}
