#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Side-by-side CPU cost per frame of the same work: our capture + JPEG (ScreenCapture),
# ffmpeg (x11grab + mjpeg) and GStreamer (ximagesrc + jpegenc), all on one private 1920x1080
# Xvfb showing the same busy content (capture_bench's painter). The X server's CPU is counted
# too (it does the copy for MIT-SHM): read from /proc/<Xvfb pid>/stat before and after each
# run, less its rate while nobody captures.
#
# Usage: bench/capture_side_by_side.sh [build-dir] [frames]
#   build-dir holds bench/capture_bench (default build/capture), frames per run (default 600).
# ffmpeg and GStreamer are installed here with apt-get when missing; they are tools for this
# comparison only, not dependencies of tolvex-remote.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/capture}
FRAMES=${2:-600}
BENCH="$BUILD/bench/capture_bench"
[ -x "$BENCH" ] || { echo "build $BENCH first (cmake --build $BUILD --target capture_bench)" >&2; exit 1; }

need=()
command -v ffmpeg >/dev/null || need+=(ffmpeg)
command -v gst-launch-1.0 >/dev/null || need+=(gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

exec python3 - "$BENCH" "$FRAMES" <<'PY'
import os, subprocess, sys, time

bench, frames = sys.argv[1], int(sys.argv[2])
tck = os.sysconf("SC_CLK_TCK")

def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        s = f.read()
    fields = s[s.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / tck  # utime, stime

r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-noreset",
                         "-nolisten", "tcp"], pass_fds=[w], stderr=subprocess.DEVNULL)
os.close(w)
num = b""
while not num.endswith(b"\n"):
    c = os.read(r, 1)
    if not c:
        sys.exit("Xvfb did not start")
    num += c
disp = ":" + num.decode().strip()
painter = subprocess.Popen([bench, "--paint", disp])
try:
    time.sleep(2)
    c0, t0 = proc_cpu(xvfb.pid), time.monotonic()
    time.sleep(5)
    idle = (proc_cpu(xvfb.pid) - c0) / (time.monotonic() - t0)
    print(f"Xvfb {disp}, 1920x1080, busy content; X server idle rate {idle*100:.1f}% of a core; {frames} frames per run")

    def run(name, argv, frames=frames):
        s0, t0 = proc_cpu(xvfb.pid), time.monotonic()
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.monotonic() - t0
        srv = max(proc_cpu(xvfb.pid) - s0 - idle * wall, 0.0)
        own = ru.ru_utime + ru.ru_stime
        if status != 0:
            print(f"{name}: failed (status {status})")
            return None
        res = dict(own=own / frames * 1e3, srv=srv / frames * 1e3, fps=frames / wall)
        res["total"] = res["own"] + res["srv"]
        print(f"{name:34s} own {res['own']:6.2f} ms  X server {res['srv']:5.2f} ms  total {res['total']:6.2f} ms/frame  {res['fps']:6.1f} fps")
        return res

    ff = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "60",
          "-video_size", "1920x1080", "-i", disp, "-frames:v", str(frames)]
    mj = ["-c:v", "mjpeg", "-q:v", "4", "-pix_fmt", "yuvj420p", "-enc_time_base", "-1", "-f", "null", "-"]
    gst = ["gst-launch-1.0", "-q", "ximagesrc", f"display-name={disp}", "use-damage=false", f"num-buffers={frames}",
           "!", "videoconvert"]
    ours = lambda scale, n=frames: [bench, "--frames", str(n), "--scale", scale, "--display", disp]
    R = {}
    R["ours"] = run("tolvex 1080p q70", ours("1.0"))
    R["ff"] = run("ffmpeg 1080p mjpeg q:v 4", ff + mj)
    R["gst"] = run("gstreamer 1080p jpegenc q70", gst + ["!", "video/x-raw,format=I420", "!", "jpegenc", "quality=70", "!", "fakesink"])
    R["ours540"] = run("tolvex 960x540 q70", ours("0.5"))
    R["ff540"] = run("ffmpeg 960x540 bilinear", ff + ["-vf", "scale=960:540:flags=bilinear"] + mj)
    R["gst540"] = run("gstreamer 960x540 bilinear", gst + ["!", "videoscale", "method=bilinear", "!",
                      "video/x-raw,format=I420,width=960,height=540", "!", "jpegenc", "quality=70", "!", "fakesink"])
    # Capture alone is cheap, so start-up costs weigh more: four times the frames.
    R["cap"] = run("tolvex capture only", ours("0", 4 * frames), 4 * frames)
    ffcap = ff[:-1] + [str(4 * frames), "-c:v", "copy", "-f", "null", "-"]
    R["ffcap"] = run("ffmpeg capture only", ffcap, 4 * frames)

    def ratio(a, b, goal):
        if R.get(a) and R.get(b):
            print(f"  {a:8s}/{b:8s} total CPU per frame: {R[a]['total'] / R[b]['total']:.2f}x (goal <= {goal})")
    print("Ratios:")
    ratio("ours", "ff", "0.3x")
    ratio("ours", "gst", "0.7x")
    ratio("ours540", "ff540", "0.3x")
    ratio("ours540", "gst540", "-")
    ratio("cap", "ffcap", "about 0.2x")
finally:
    painter.kill()
    painter.wait()
    xvfb.terminate()
    xvfb.wait()
PY
