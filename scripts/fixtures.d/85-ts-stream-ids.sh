#!/usr/bin/env bash
# Transport streams as broadcast muxes make them: video PES packets on stream ids other than
# 0xE0, several programmes whose PMTs come before the PAT, and a last PES packet cut short by
# the end of the file. Run by make_fixtures.sh in the output folder.
set -euo pipefail
cd "${1:?usage: 85-ts-stream-ids.sh OUTPUT_DIR}"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
common=(-fflags +bitexact -flags:a +bitexact -threads 1)
m2v=(-c:v mpeg2video -b:v 600k -g 12 -bf 2 -flags:v +bitexact)
mp2=(-c:a mp2 -b:a 96k -ac 2)

# One programme: video and a tone.
ff -f lavfi -i "testsrc2=size=176x144:rate=25:duration=2" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2" \
   "${m2v[@]}" "${mp2[@]}" "${common[@]}" -f mpegts ts_one_programme.ts
# Three programmes: sound alone, then two of video with sound, each video its own picture.
ff -f lavfi -i "testsrc2=size=176x144:rate=25:duration=2" -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2" \
   -f lavfi -i "smptehdbars=size=176x144:rate=25:duration=2" \
   -map 1:a -map 0:v -map 1:a -map 2:v -map 1:a "${m2v[@]}" "${mp2[@]}" \
   -program program_num=1:st=0 -program program_num=2:st=1:st=2 -program program_num=3:st=3:st=4 \
   "${common[@]}" -f mpegts ts_three_programmes.ts

python3 - <<'PY'
PACKET = 188

def packets(data):
    return [bytearray(data[i:i + PACKET]) for i in range(0, len(data) - len(data) % PACKET, PACKET)]

def pid_of(p):
    return ((p[1] & 0x1F) << 8) | p[2]

def payload_start(p):
    # After the header and the adaptation field; None when the packet carries no payload.
    afc = (p[3] >> 4) & 3
    if not afc & 1:
        return None
    start = 4 + (1 + p[4] if afc & 2 else 0)
    return start if start < PACKET else None

def pmt_pids(ps):
    # The PMT PIDs that the first PAT names (program_number other than 0).
    for p in ps:
        if pid_of(p) == 0 and p[1] & 0x40:
            at = payload_start(p)
            at += 1 + p[at]
            length = ((p[at + 1] & 0x0F) << 8) | p[at + 2]
            loop = p[at + 8:at + 3 + length - 4]
            return {((loop[i + 2] & 0x1F) << 8) | loop[i + 3]
                    for i in range(0, len(loop), 4) if (loop[i] << 8 | loop[i + 1]) != 0}
    raise SystemExit('no PAT')

def video_pids(ps, pmts):
    # The elementary PIDs of stream_type 2, in PMT order.
    out = []
    for p in ps:
        if pid_of(p) in pmts and p[1] & 0x40:
            at = payload_start(p)
            at += 1 + p[at]
            length = ((p[at + 1] & 0x0F) << 8) | p[at + 2]
            info = ((p[at + 10] & 0x0F) << 8) | p[at + 11]
            e, end = at + 12 + info, at + 3 + length - 4
            while e + 5 <= end:
                if p[e] == 2 and (((p[e + 1] & 0x1F) << 8) | p[e + 2]) not in out:
                    out.append(((p[e + 1] & 0x1F) << 8) | p[e + 2])
                e += 5 + (((p[e + 3] & 0x0F) << 8) | p[e + 4])
    return out

def set_video_ids(ps, ids):
    # Every PES packet of each PID gets that PID's stream id; PES packets carry no CRC.
    for p in ps:
        pid = pid_of(p)
        at = payload_start(p)
        if pid in ids and p[1] & 0x40 and at is not None and p[at:at + 3] == b'\x00\x00\x01':
            p[at + 3] = ids[pid]

def write(name, ps):
    open(name, 'wb').write(b''.join(bytes(p) for p in ps))

# The video of one programme on stream id 0xE1.
ps = packets(open('ts_one_programme.ts', 'rb').read())
video = video_pids(ps, pmt_pids(ps))
set_video_ids(ps, {video[0]: 0xE1})
write('ts_video_e1.ts', ps)

# The same cut off at a packet edge inside its last video PES packet, three packets after its
# start: that packet's payload stops short of its PES_packet_length.
last = max(i for i, p in enumerate(ps) if pid_of(p) == video[0] and p[1] & 0x40)
write('ts_last_pes_short.ts', ps[:last + 3])

# Three programmes: video on stream ids 0xEA and 0xE4, and every PMT packet moved to the front,
# ahead of the PAT (the other packets keep their order).
ps = packets(open('ts_three_programmes.ts', 'rb').read())
pmts = pmt_pids(ps)
video = video_pids(ps, pmts)
set_video_ids(ps, {video[0]: 0xEA, video[1]: 0xE4})
write('ts_pmt_before_pat.ts', [p for p in ps if pid_of(p) in pmts] + [p for p in ps if pid_of(p) not in pmts])
PY
rm ts_one_programme.ts ts_three_programmes.ts
