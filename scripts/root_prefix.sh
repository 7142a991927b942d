# Sourced by the fetch scripts, after they set $root to the tree.
# root_prefix WHAT: sets SUDO to what runs a command as root (nothing when
# this is root, sudo otherwise) and makes apt ask no questions; without
# root or sudo it stops, saying WHAT ("X is missing; fetching it needs
# root") and how to go on.
root_prefix() {
	SUDO=()
	if [ "$(id -u)" -ne 0 ]; then
		if ! command -v sudo >/dev/null 2>&1; then
			echo "setup: $1, and there is no sudo;" >&2
			echo "setup: run this as root, then make again:" >&2
			echo "    sh $root/scripts/setup.sh" >&2
			exit 1
		fi
		SUDO=(sudo env DEBIAN_FRONTEND=noninteractive)
	fi
	export DEBIAN_FRONTEND=noninteractive
}
