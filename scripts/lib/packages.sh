# Installs the Debian packages named in the arguments that are missing, with
# apt-get (after an apt-get update), as root or through sudo.  Sourced by
# scripts/demo and scripts/bench.
mv_install_packages() {
    local missing=() p
    for p in "$@"; do
        if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" != "install ok installed" ]; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# 32-bit Wine (package wine32:i386, the loader /usr/lib/wine/wine), which runs
# the i686 release build.  Best effort: where the i386 architecture or the
# package cannot be had, it says so and returns 0; mv_wine32_runs then tells
# whether 32-bit programs run here (the kernel must run 32-bit code too).
MV_WINE32=/usr/lib/wine/wine
mv_install_wine32() {
    if [ "$(dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null || true)" = "install ok installed" ]; then
        return 0
    fi
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    echo "installing: wine32:i386"
    if ! { "${sudo[@]}" dpkg --add-architecture i386 && "${sudo[@]}" apt-get update &&
           DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends wine32:i386; }; then
        echo "32-bit Wine could not be installed"
    fi
    return 0
}

mv_wine32_runs() {
    [ -x "$MV_WINE32" ] && "$MV_WINE32" --version >/dev/null 2>&1
}
