# common.sh - shared by scripts/run and scripts/test: package installation
# and the configure-and-build step.  Sourced, not run.

# The packages the build needs, and what the tests need besides.
BUILD_PACKAGES=(cmake g++ ninja-build libgtest-dev libbenchmark-dev libgdbm-compat-dev)
TEST_PACKAGES=(clang libclang-rt-14-dev python3 python3-gdbm iproute2 util-linux mount procps e2fsprogs)

# ensure_packages - install with apt-get those of the named packages that are
# not installed yet; nothing at all is done when every one is there.
ensure_packages() {
    local missing=() p
    for p in "$@"; do
        if [ "$(dpkg -s "$p" 2>/dev/null | sed -n 's/^Status: //p')" != "install ok installed" ]; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "error: these packages are missing and only root can install them" >&2
        return 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# build_variant DIR TARGET [CMAKE OPTION...] - configure DIR with Ninja and
# build TARGET ("all" for everything) in it; our own builds make every
# warning an error
build_variant() {
    local dir=$1 target=$2
    shift 2
    cmake -S . -B "$dir" -G Ninja -DQUORVANE_WERROR=ON "$@" || return 1
    cmake --build "$dir" --target "$target" -j"$(nproc)"
}
