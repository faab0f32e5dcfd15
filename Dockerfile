# The brannow image: built on Debian 12, shipped as a file system with only
# the two programs, their shared libraries, kubectl, tini, the CA bundle, the
# API description and a software bill of materials; no shell, no package
# manager.
#
#   scripts/build-image registry.example.com/platform/brannow:1.0.0
#
# builds it for linux/amd64 and linux/arm64 with BuildKit (docker buildx),
# passing the version and the source revision for the image's labels. Each
# step calls one of the project's scripts: scripts/install-deps, `make
# build`, scripts/fetch-kubectl, scripts/assemble-rootfs (which calls
# scripts/write-sbom).

# debian:12-slim, pinned by the digest of its multi-platform index, so that a
# rebuild starts from the same bytes; refresh with
#   docker buildx imagetools inspect debian:12-slim
ARG DEBIAN_IMAGE=debian:12-slim@sha256:7b140f374b289a7c2befc338f42ebe6441b7ea838a042bbd5acbfca6ec875818

# kubectl from the official Kubernetes release, checked against its SHA-256
# (Debian's kubernetes-client is far older than today's clusters).
FROM ${DEBIAN_IMAGE} AS kubectl
# Its digest for each architecture is in scripts/kubectl.sha256; another
# version needs its lines there, or KUBECTL_SHA256. A mismatch fails the build.
ARG KUBECTL_VERSION=v1.32.4
ARG KUBECTL_SHA256=
# Set by BuildKit to the target platform's architecture; without BuildKit it
# is empty and fetch-kubectl stops the build rather than guess one.
ARG TARGETARCH
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends curl ca-certificates \
 && rm -rf /var/lib/apt/lists/*
COPY scripts/fetch-kubectl scripts/kubectl.sha256 /usr/local/bin/
RUN mkdir -p /out \
 && KUBECTL_SHA256="${KUBECTL_SHA256}" fetch-kubectl "${KUBECTL_VERSION}" "${TARGETARCH}" /out/kubectl

FROM ${DEBIAN_IMAGE} AS build
WORKDIR /src
# The dependencies first, so that a source change does not reinstall them.
COPY scripts/install-deps scripts/install-deps
RUN scripts/install-deps && rm -rf /var/lib/apt/lists/*
COPY . .
RUN make build
COPY --from=kubectl /out/kubectl /tmp/kubectl
ARG KUBECTL_VERSION
RUN KUBECTL_VERSION="${KUBECTL_VERSION}" scripts/assemble-rootfs /rootfs build/release /tmp/kubectl

FROM scratch
# Open Containers labels; scripts/build-image passes the version and the
# revision. The project names no licence yet: NOASSERTION until it does.
ARG VERSION=1.0.0
ARG REVISION=unknown
ARG SOURCE=
ARG LICENSES=NOASSERTION
LABEL org.opencontainers.image.title="brannow" \
      org.opencontainers.image.description="Kubernetes operations worker of the workflow platform (Vault Kubernetes auth bootstrap)" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.source="${SOURCE}" \
      org.opencontainers.image.licenses="${LICENSES}" \
      org.opencontainers.image.base.name="scratch"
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
