// Register names as a person types them: the control file's short name (mstr_vol, sum_s0/reg0) or its
// full one (kavoac97/mstr_vol, /proc/kavoac97/mstr_vol), in any case, as command names are taken.
#pragma once

#include <string>

// The register bank's name of `typed`; empty when it names none.
std::string register_name(const std::string& typed);

// What to say of a name that names no register: "no register 'mstr_vl' (did you mean mstr_vol?)".
std::string unknown_register(const std::string& typed);
