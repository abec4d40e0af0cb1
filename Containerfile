# The tavrisk service in a container: built on Debian bookworm, run on bookworm-slim
# with only the libraries it opens at run time. Multicast reaches the LAN only with
# the host's network: podman run --network=host (docker run --network=host).
#
#   make image                    (tools/make_image.sh: podman build, or buildah)
#   podman run -d --network=host -v /etc/tavrisk:/config:ro -v tavrisk-data:/data tavrisk
#
# The base images are arguments, so that a build without a registry can name ones
# made locally (tools/make_image.sh --local-base makes them with mmdebstrap).
ARG BUILD_BASE=docker.io/library/debian:bookworm
ARG RUN_BASE=docker.io/library/debian:bookworm-slim

FROM ${BUILD_BASE} AS build
RUN apt-get update -q && \
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        cmake ninja-build g++ make nlohmann-json3-dev libtomlplusplus-dev libmosquitto-dev \
        libmicrohttpd-dev libsqlite3-dev && \
    rm -rf /var/lib/apt/lists/*
COPY . /src
# What CMake installs under /usr is what the image holds (the programs, the manual
# pages, share/tavrisk/ with the web files), less the systemd unit.
RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRISK_TESTS=OFF && \
    cmake --build /build --target tavrisk tavrisk-sim && \
    DESTDIR=/stage cmake --install /build --prefix /usr --strip && \
    rm -rf /stage/usr/lib/systemd

FROM ${RUN_BASE}
# The MQTT bridge, the HTTP server and the history open these; the page's chart
# library; jq and curl read the add-on's options and the supervisor's broker.
RUN apt-get update -q && \
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        libmosquitto1 libmicrohttpd12 libsqlite3-0 libjs-chart.js jq curl ca-certificates && \
    apt-get clean && rm -rf /var/lib/apt/lists/*
COPY --from=build /stage/usr/ /usr/
COPY dist/container-entrypoint.sh /usr/lib/tavrisk/entrypoint
COPY ha-addon/run.sh /usr/lib/tavrisk/ha-addon-run
# State lives in /data: the service's state directory points there.
RUN mkdir -p /config /data /run/tavrisk && ln -s /data /var/lib/tavrisk
ENV STATE_DIRECTORY=/data
VOLUME ["/data"]
LABEL org.opencontainers.image.title="tavrisk" \
      org.opencontainers.image.description="ECHONET Lite home-energy service (needs --network=host)"
ENTRYPOINT ["/usr/lib/tavrisk/entrypoint"]
