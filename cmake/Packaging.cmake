# Where `cmake --install` puts the gateway: the layout of the Debian packages, which scripts/package
# stages with `cmake --install <build> --prefix /usr` and completes (stripping, compressed docs,
# control files). Paths outside the prefix are absolute because the unit and the gateway itself
# name them: /lib/systemd/system, /etc/velto-gateway, /var/lib and /var/log.
if(NOT TARGET velto-substrate-delivery)
  return()
endif()

set(gw_doc_dir share/doc/velto-substrate-delivery)
install(TARGETS velto-substrate-delivery RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velto-substrate-delivery.service
        DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velto-substrate-delivery.8 DESTINATION share/man/man8)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md DESTINATION ${gw_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION share/lintian/overrides RENAME velto-substrate-delivery)
# Examples only: the gateway writes its own settings file and node map on its first start, so
# the package never installs (or on upgrade overwrites) a live configuration.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/examples/tarvo-substrate-delivery-config.yaml
              ${PROJECT_SOURCE_DIR}/packaging/examples/substrate-delivery-nodes.yaml
              ${PROJECT_SOURCE_DIR}/packaging/examples/.env
        DESTINATION ${gw_doc_dir}/examples)

# The settings file holds passwords and tokens: its directory is the owner's only. The working
# directory holds the OPC UA client key and an optional .env. The log directory needs its owner
# write bit, or the gateway logs to ./log instead.
install(DIRECTORY DESTINATION /etc/velto-gateway
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(DIRECTORY DESTINATION /var/lib/velto-substrate-delivery
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(DIRECTORY DESTINATION /var/log/velto-substrate-delivery
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
