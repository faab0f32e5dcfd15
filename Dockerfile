# The brannow image: built on Debian 12, shipped as a file system with only
# the two programs, their shared libraries, kubectl, tini, the CA bundle and
# the API description; no shell, no package manager.
#
#   docker build -t brannow:1.0.0 \
#     --build-arg KUBECTL_VERSION=v1.32.4 \
#     --build-arg KUBECTL_SHA256=<sha256 of that release's linux binary> .
#
# Each step calls one of the project's scripts: scripts/install-deps,
# `make build`, scripts/fetch-kubectl, scripts/assemble-rootfs.

ARG DEBIAN_IMAGE=debian:12-slim

# kubectl from the official Kubernetes release, checked against its SHA-256
# (Debian's kubernetes-client is far older than today's clusters).
FROM ${DEBIAN_IMAGE} AS kubectl
ARG KUBECTL_VERSION=v1.32.4
# Optional pin; without it the release's own .sha256 file is the reference.
ARG KUBECTL_SHA256=
# Set by BuildKit to the target platform's architecture.
ARG TARGETARCH
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends curl ca-certificates \
 && rm -rf /var/lib/apt/lists/*
COPY scripts/fetch-kubectl /usr/local/bin/fetch-kubectl
RUN mkdir -p /out \
 && KUBECTL_SHA256="${KUBECTL_SHA256}" fetch-kubectl "${KUBECTL_VERSION}" "${TARGETARCH:-amd64}" /out/kubectl

FROM ${DEBIAN_IMAGE} AS build
WORKDIR /src
# The dependencies first, so that a source change does not reinstall them.
COPY scripts/install-deps scripts/install-deps
RUN scripts/install-deps && rm -rf /var/lib/apt/lists/*
COPY . .
RUN make build
COPY --from=kubectl /out/kubectl /tmp/kubectl
RUN scripts/assemble-rootfs /rootfs build/release /tmp/kubectl

FROM scratch
COPY --from=build /rootfs/ /
ENV PATH=/usr/local/bin \
    HOME=/tmp \
    KUBECACHEDIR=/tmp/kube-cache
USER 10001:10001
WORKDIR /
EXPOSE 8091
# Process 1 is tini, a real init: it reaps the orphans that kubectl's
# descendants (credential plugins, wrappers) leave when their group is killed,
# and hands the stop signals to the service. The service does not reap what it
# did not start: that would race the waits for its own children.
ENTRYPOINT ["/usr/local/bin/tini", "--", "/usr/local/bin/brannow"]
