/*
 * Streams a Result's code and leaves the stream's format flags unchanged.
 */
#include "platform/result.h"

#include <ios>
#include <ostream>

namespace nuvra {

std::ostream& operator<<(std::ostream& out, Result r) {
    const std::ios_base::fmtflags flags = out.flags();
    out << "0x" << std::hex << r.Code();
    // std::hex is sticky; without this, later integers would print in hexadecimal.
    out.flags(flags);
    return out;
}

}  // namespace nuvra
