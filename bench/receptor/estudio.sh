#!/usr/bin/env bash
# Genera en CARPETA un estudio de CORTES cortes de 512×512×16 bits con píxeles al azar (no se
# comprimen), con dump2dcm: el que mandan medir.sh y comparar.sh.
#   bash bench/receptor/estudio.sh CARPETA [CORTES]
set -euo pipefail
estudio=$1
cortes=${2:-400}
mkdir -p "$estudio"
px=$(mktemp "$estudio/.px.XXXXXX")
dump=$(mktemp "$estudio/.dump.XXXXXX")
trap 'rm -f "$px" "$dump"' EXIT
head -c $((512 * 512 * 2)) /dev/urandom > "$px"
uid_estudio=1.2.826.0.1.3680043.9.7133.$$.1
for i in $(seq 1 "$cortes"); do
  cat > "$dump" <<FIN
(0008,0016) UI [1.2.840.10008.5.1.4.1.1.2]
(0008,0018) UI [$uid_estudio.$i]
(0020,000d) UI [$uid_estudio]
(0010,0010) PN [BENCH^PACIENTE]
(0020,0013) IS [$i]
(0028,0002) US 1
(0028,0004) CS [MONOCHROME2]
(0028,0010) US 512
(0028,0011) US 512
(0028,0100) US 16
(0028,0101) US 16
(0028,0102) US 15
(0028,0103) US 0
(7fe0,0010) OW =$px
FIN
  dump2dcm -q +te "$dump" "$estudio/$(printf %04d "$i").dcm"
done
