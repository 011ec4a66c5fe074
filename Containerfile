# wexa-proxy as a container image: the proxy, the shared libraries it loads, the zone data and
# a user to run as; no shell, no package manager. The build context is made by
# packaging/build-image.sh from the Debian package (rootfs/), so no base image is pulled:
#   packaging/build-image.sh            # podman build -f Containerfile build/image/context
FROM scratch
COPY rootfs/ /
# The user of rootfs/etc/passwd: no root, no capabilities needed (every port is above 1023).
USER 10001:10001
# Packets (UDP and TCP) and the HTTP API. The metrics and health listener is off unless
# METRICS_ADDR is set (deploy/kubernetes sets :9100, where its probes go), so not exposed here.
EXPOSE 8641/udp 8651/tcp 8080/tcp
ENTRYPOINT ["/usr/bin/wexa-proxy"]
# packaging/build-image.sh adds the source, revision, created and version labels.
LABEL org.opencontainers.image.title="wexa-proxy" \
      org.opencontainers.image.description="Relay of wexa packets that adds the sender's address"
