#include "reporter/pylog.h"

namespace packsync {

pylog::pylog(std::string u, std::string n, std::string v) : url(std::move(u)), name(std::move(n)), version(std::move(v)) {}

void pylog::post() {}

}  // namespace packsync
