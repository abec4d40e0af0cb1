#!/usr/bin/env bash
# make addon: the Home Assistant add-on as a local add-on folder,
# BUILD/ha-addon/tavrisk/, to copy into Home Assistant's /addons (the Samba or
# SSH add-on reaches it). The supervisor builds it on the device: its Dockerfile
# is the Containerfile, its build context the source tree, and config.yaml and
# README.md are the add-on's own (ha-addon/).
#
#   tools/make_addon.sh BUILD
set -euo pipefail

build=${1:?"usage: $0 BUILD"}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
folder=$build/ha-addon/tavrisk
rm -rf "$folder"
"$source_dir/tools/source_tree.sh" "$folder"
cp "$source_dir/Containerfile" "$folder/Dockerfile"
cp "$source_dir/.containerignore" "$folder/.dockerignore"
cp -r "$source_dir/ha-addon/config.yaml" "$source_dir/ha-addon/README.md" "$source_dir/ha-addon/translations" "$folder/"
echo "make-addon: $folder (copy it into /addons/tavrisk on Home Assistant)"
