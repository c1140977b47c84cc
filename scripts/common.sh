# common.sh - shared by scripts/run and scripts/test: package installation
# and the configure-and-build step.  Sourced, not run.

# The packages the build needs, and what the tests need besides.
BUILD_PACKAGES=(cmake g++ ninja-build libgtest-dev libbenchmark-dev libgdbm-compat-dev)
TEST_PACKAGES=(clang libclang-rt-14-dev python3 python3-gdbm iproute2 util-linux mount procps e2fsprogs s-nail strace swaks msmtp python3-aiosmtpd dnsmasq-base python3-dnslib)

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

# make_sandbox DIR PREFIX - a mail system under DIR for the program installed
# under PREFIX: DIR/quorvane.cf is the bundled configuration with its queue
# (DIR/queue), alias file (DIR/aliases, postmaster to root), statistics file
# and mail spool (DIR/mail, as on Debian: group mail, mode 2775) moved under
# DIR, and the local delivery agent of PREFIX, without option I (host names
# come from /etc/hosts: a sandbox may have no name server to ask); the
# alias database is built.
make_sandbox() {
    local dir=$1 prefix=$2
    dir=$(realpath -m "$dir")
    prefix=$(realpath -m "$prefix")
    rm -rf "$dir/queue" "$dir/mail"
    install -d -m 700 "$dir/queue"
    install -d -m 2775 -g mail "$dir/mail"
    printf 'postmaster: root\nabuse: root\n' >"$dir/aliases"
    : >"$dir/quorvane.st"
    sed -e "s|^OQ/var/spool/mqueue|OQ$dir/queue|" \
        -e "s|^OA/etc/aliases|OA$dir/aliases|" \
        -e "s|^OS/etc/quorvane.st|OS$dir/quorvane.st|" \
        -e "s|^OH/etc/quorvane.hf|OH$prefix/etc/quorvane.hf|" \
        -e "s|P=/usr/libexec/quorvane/local|P=$prefix/libexec/quorvane/local|" \
        -e "s|A=local -d \$u|A=local -s $dir/mail -d \$u|" \
        -e "/^OI\$/d" \
        cf/quorvane.cf >"$dir/quorvane.cf"
    "$prefix/sbin/quorvane" -C "$dir/quorvane.cf" -bi >/dev/null
}

# with_log SOCKET COMMAND... - run COMMAND in a private mount namespace whose
# /dev/log is the socket SOCKET (see scripts/logcatch.py): a fresh /dev with
# the usual device nodes and a link to the socket
with_log() {
    local sock=$1
    shift
    unshare --mount --propagation private sh -ec '
        sock=$1; shift
        stage=$(dirname "$sock")/dev
        mkdir -p "$stage"
        mount -t tmpfs -o mode=0755,size=1m quorvane-dev "$stage"
        for n in null zero full random urandom tty; do
            [ -e "/dev/$n" ] || continue
            touch "$stage/$n"
            mount --bind "/dev/$n" "$stage/$n"
        done
        ln -s /proc/self/fd "$stage/fd"
        ln -s /proc/self/fd/0 "$stage/stdin"
        ln -s /proc/self/fd/1 "$stage/stdout"
        ln -s /proc/self/fd/2 "$stage/stderr"
        ln -s "$sock" "$stage/log"
        mount --move "$stage" /dev
        exec "$@"' with_log "$(realpath "$sock")" "$@"
}
