// The register bank of the simulated instrument: one file per driver control file under ROOT/proc/,
// mirroring /proc/kavoac97/ and /proc/kavoaud/, created at power-on values.
//
// A register file holds its value as text; a coefficient file holds its 35 raw 32-bit words in the
// host's byte order. Tests and tools read and set registers here as the hardware would see them.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class RegisterBank {
public:
    static constexpr int kCoeffs = 35;
    using Coefficients = std::array<uint32_t, kCoeffs>;

    // Creates (or resets) every register file under `root`/proc at its power-on value; throws
    // std::runtime_error when one of them cannot be (what is there is no register file, say).
    explicit RegisterBank(std::string root);

    // The registers by name relative to /proc, in the order the service opens them:
    // "kavoac97/reset" ... "kavoac97/out_slot2", "kavoaud/sum_s0/reg0" ... "kavoaud/filters/f11_coef".
    static const std::vector<std::string>& names();
    static bool isCoefficientFile(const std::string& name);
    // The filter number of "kavoaud/filters/fN_coef" or "kavoaud/filters/fN_slot"; -1 for others.
    static int filterIndex(const std::string& name);
    // The power-on value of a register (0 for coefficient files).
    static uint32_t powerOnValue(const std::string& name);

    // The host path of a register file.
    std::string path(const std::string& name) const;
    // Only regular files are register files: a symbolic link anywhere below ROOT/proc, a FIFO, a
    // directory or a device in a register's place is refused, with its path and why, and no open ever
    // blocks.
    //
    // The register's value now; false (with `error`, if given) when it cannot be read.
    bool read(const std::string& name, uint32_t* value, std::string* error) const;
    // The same, 0 when it cannot be read.
    uint32_t get(const std::string& name) const;
    // Throws std::runtime_error (path and reason) when the file cannot be written.
    void set(const std::string& name, uint32_t value) const;
    bool readCoefficients(int filter, Coefficients* words, std::string* error) const;
    // The status of the register's file itself (a link is not followed, in its folders neither);
    // false with `error` set.
    bool status(const std::string& name, struct stat* st, std::string* error) const;
    Coefficients coefficients(int filter) const; // zeros when it cannot be read
    void setCoefficients(int filter, const Coefficients& words) const;

    // Convenience names for indexed registers.
    static std::string sumReg(int block, int reg);
    static std::string sumGain(int block);
    static std::string filterSlot(int filter);
    static std::string filterCoef(int filter);

    const std::string& root() const { return root_; }

private:
    // A descriptor of register file `name`, or -1 with `error` set.
    int openFile(const std::string& name, bool forWriting, std::string* error) const;
    // A descriptor of the folder of register file `name`, reached without following a link, and the
    // file's name in it (`leaf`) and path (`opened`); -1 with `error` set.
    int openFolder(const std::string& name, std::string* leaf, std::string* opened, std::string* error) const;

    std::string root_;
};
