# The checks of bytes: the game host's signatures (made by the real minisign tool), the pack
# manifest's text, SHA-256 and the hash pipe, the per-user sequence store.
packsync_test(minisign_test SOURCES trust/minisign_test.cpp LIBS program)
packsync_test(manifest_test SOURCES trust/manifest_test.cpp LIBS program)
