# The headers `cmake --install` installs are the tree include/quorvelle/: what an app includes to
# embed the update service (docs/integrating.md, examples/out-of-tree) and every header those
# include, so that each compiles on its own from the install prefix (the ctest
# install.public_headers checks it). Every other header sits beside its sources and is internal to
# the module. A public header includes only public ones ("quorvelle/..."; the layer check refuses
# anything else): when one starts to include another header of the module, move that header here
# too. quorvelle/platform/build_config.h is public as well; it is generated, and installed beside
# these.
file(GLOB_RECURSE QUORVELLE_PUBLIC_HEADERS RELATIVE ${CMAKE_CURRENT_LIST_DIR}/../include
  ${CMAKE_CURRENT_LIST_DIR}/../include/quorvelle/*.h)
