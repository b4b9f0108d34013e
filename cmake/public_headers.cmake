# The headers `cmake --install` installs: what an app includes to embed the update service
# (docs/integrating.md, examples/out-of-tree) and every header those include, so that each
# compiles on its own from the install prefix (the ctest install.public_headers checks it). Every
# other header is internal to the module. A public header includes only public ones: when one
# starts to include another header of the module, add that header here.
set(QUORVELLE_PUBLIC_HEADERS
  service/update_service.h
  service/main_thread.h
  service/update_unavailable.h
  service/update_last_result.h
  install/update_ready.h
  install/update_health_check.h
  client/update_client.h
  client/http_session.h
  location/update_channel.h
  location/update_paths.h
  location/update_state.h
  location/install_choice.h
  release/update_code_check.h
  release/update_envelope.h
  release/update_error.h
  release/update_keys.h
  release/update_manifest.h
  release/update_signer.h
  release/update_version.h
  platform/process_info.h
  platform/thread_annotations.h
  platform/thread_check.h
)
# platform/build_config.h is public too; it is generated, and installed beside the list.
