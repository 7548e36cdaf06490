#include "register_bank.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace {

struct PowerOn {
    const char* name;
    uint32_t value;
};

// AC'97 reset defaults where the codec has them: outputs muted, gains at their 0 dB points.
const PowerOn codec_power_on[] = {
    {"kavoac97/reset", 0x0000},    {"kavoac97/mstr_vol", 0x8000}, {"kavoac97/lno_vol", 0x8000},
    {"kavoac97/mic_vol", 0x8008},  {"kavoac97/lni_vol", 0x8808},  {"kavoac97/pcm_vol", 0x8808},
    {"kavoac97/rec_sel", 0x0000},  {"kavoac97/rec_gain", 0x8000}, {"kavoac97/gp", 0x0000},
    {"kavoac97/pwr_ctrl", 0x000F}, {"kavoac97/out_slot1", 63},    {"kavoac97/out_slot2", 63},
};

void make_dirs(const std::string& path)
{
    for (size_t pos = 1; pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string part = path.substr(0, pos);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + part);
    }
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + path);
}

std::vector<std::string> build_names()
{
    std::vector<std::string> names;
    for (const PowerOn& r : codec_power_on)
        names.push_back(r.name);
    for (int s = 0; s < 4; ++s)
        for (int r = 0; r < 3; ++r)
            names.push_back(RegisterBank::sumReg(s, r));
    for (int s = 0; s < 4; ++s)
        names.push_back(RegisterBank::sumGain(s));
    for (int f = 0; f < 12; ++f)
        names.push_back(RegisterBank::filterSlot(f));
    for (int f = 0; f < 12; ++f)
        names.push_back(RegisterBank::filterCoef(f));
    return names;
}

} // namespace

std::string RegisterBank::sumReg(int block, int reg)
{
    return "kavoaud/sum_s" + std::to_string(block) + "/reg" + std::to_string(reg);
}
std::string RegisterBank::sumGain(int block) { return "kavoaud/sum_s" + std::to_string(block) + "/gain"; }
std::string RegisterBank::filterSlot(int filter) { return "kavoaud/filters/f" + std::to_string(filter) + "_slot"; }
std::string RegisterBank::filterCoef(int filter) { return "kavoaud/filters/f" + std::to_string(filter) + "_coef"; }

const std::vector<std::string>& RegisterBank::names()
{
    static const std::vector<std::string> all = build_names();
    return all;
}

bool RegisterBank::isCoefficientFile(const std::string& name)
{
    return name.size() > 5 && name.compare(name.size() - 5, 5, "_coef") == 0;
}

int RegisterBank::filterIndex(const std::string& name)
{
    static const std::string prefix = "kavoaud/filters/f";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return -1;
    return std::atoi(name.c_str() + prefix.size());
}

uint32_t RegisterBank::powerOnValue(const std::string& name)
{
    for (const PowerOn& r : codec_power_on)
        if (name == r.name)
            return r.value;
    if (name.find("_slot") != std::string::npos)
        return 63; // a filter without a source
    return 0;
}

RegisterBank::RegisterBank(std::string root) : root_(std::move(root))
{
    make_dirs(root_ + "/proc/kavoac97");
    for (int s = 0; s < 4; ++s)
        make_dirs(root_ + "/proc/kavoaud/sum_s" + std::to_string(s));
    make_dirs(root_ + "/proc/kavoaud/filters");
    for (const std::string& name : names()) {
        if (isCoefficientFile(name))
            setCoefficients(filterIndex(name), Coefficients{});
        else
            set(name, powerOnValue(name));
    }
}

std::string RegisterBank::path(const std::string& name) const { return root_ + "/proc/" + name; }

uint32_t RegisterBank::get(const std::string& name) const
{
    FILE* f = std::fopen(path(name).c_str(), "r");
    if (!f)
        return 0;
    char text[64];
    size_t n = std::fread(text, 1, sizeof(text) - 1, f);
    std::fclose(f);
    text[n] = '\0';
    return uint32_t(std::strtoul(text, nullptr, 0));
}

void RegisterBank::set(const std::string& name, uint32_t value) const
{
    FILE* f = std::fopen(path(name).c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot write " + path(name));
    std::fprintf(f, "0x%x\n", value);
    std::fclose(f);
}

RegisterBank::Coefficients RegisterBank::coefficients(int filter) const
{
    Coefficients words{};
    FILE* f = std::fopen(path(filterCoef(filter)).c_str(), "rb");
    if (f) {
        size_t n = std::fread(words.data(), sizeof(uint32_t), words.size(), f);
        (void)n; // a short file reads as zeros past its end
        std::fclose(f);
    }
    return words;
}

void RegisterBank::setCoefficients(int filter, const Coefficients& words) const
{
    FILE* f = std::fopen(path(filterCoef(filter)).c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot write " + path(filterCoef(filter)));
    std::fwrite(words.data(), sizeof(uint32_t), words.size(), f);
    std::fclose(f);
}
