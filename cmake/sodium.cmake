# libsodium, which verifies the game host's minisign signatures: Debian's libsodium-dev on Linux,
# the Windows libraries' prefix for the cross build (both found through CMAKE_PREFIX_PATH and the
# system folders). One imported target, packsync::sodium.
find_path(PACKSYNC_SODIUM_INCLUDE sodium.h REQUIRED)
find_library(PACKSYNC_SODIUM_LIBRARY NAMES sodium libsodium REQUIRED)
add_library(packsync::sodium UNKNOWN IMPORTED)
set_target_properties(packsync::sodium PROPERTIES IMPORTED_LOCATION ${PACKSYNC_SODIUM_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${PACKSYNC_SODIUM_INCLUDE})
