#pragma once

#include <ostream>

#include "hardware/port_route.h"

// GoogleTest prints a route's kind by its name, in every test that
// compares one.

namespace stillo {

inline void PrintTo(PortRoute::Kind kind, std::ostream* os) {
  switch (kind) {
    case PortRoute::Kind::KernelDevice:
      *os << "KernelDevice";
      return;
    case PortRoute::Kind::DirectAccess:
      *os << "DirectAccess";
      return;
    case PortRoute::Kind::Refused:
      *os << "Refused";
      return;
  }
  *os << "Kind(" << static_cast<int>(kind) << ")";
}

}  // namespace stillo
