// Forced in front of every file of the min/max check (CMakeLists.txt). The Windows SDK's windows.h
// defines min and max as macros unless NOMINMAX is set; MinGW's leaves them out of C++, and its C++
// library sets NOMINMAX besides, so this build would never see them. Here the C++ library and the
// JSON library are read first, then the SDK's two macros are defined as it defines them: a
// std::min(, std::max( or numeric_limits<>::max() of ours then fails to compile, as it would with
// MSVC were NOMINMAX ever missing.
#include <bits/stdc++.h>

#include <nlohmann/json.hpp>

#undef NOMINMAX
#define max(a, b) (((a) > (b)) ? (a) : (b))
#define min(a, b) (((a) < (b)) ? (a) : (b))
