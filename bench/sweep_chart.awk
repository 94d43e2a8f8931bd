# Draws the benchmark's size sweep as an SVG chart, log-log: median wall time
# against file size, one line per program. Input lines: bytes program
# median_microseconds. Used by scripts/bench:  awk -f sweep_chart.awk sweep >chart.svg
function lg(v) { return log(v) / log(10) }
function px(b) { return L + (lg(b) - x0) / (x1 - x0) * W }
function py(ms) { return T + H - (lg(ms) - y0) / (y1 - y0) * H }
function size_label(b) {
  if (b >= 1073741824) return b / 1073741824 " GiB"
  if (b >= 1048576) return b / 1048576 " MiB"
  return b / 1024 " KiB"
}
function time_label(ms) { return ms >= 1000 ? ms / 1000 " s" : ms >= 1 ? ms " ms" : ms * 1000 " µs" }
{
  t[$1, $2] = $3 / 1000
  if (!($1 in seenSize)) { seenSize[$1] = 1; sizes[++nSizes] = $1 }
  if (!($2 in seenProgram)) { seenProgram[$2] = 1; programs[++nPrograms] = $2 }
  if (minMs == "" || $3 / 1000 < minMs) minMs = $3 / 1000
  if (maxMs == "" || $3 / 1000 > maxMs) maxMs = $3 / 1000
}
END {
  L = 80; T = 30; W = 560; H = 360
  x0 = lg(sizes[1]); x1 = lg(sizes[nSizes])
  for (i = 2; i <= nSizes; i++) { if (lg(sizes[i]) < x0) x0 = lg(sizes[i]); if (lg(sizes[i]) > x1) x1 = lg(sizes[i]) }
  x0 -= 0.1; x1 += 0.1
  y0 = int(lg(minMs)); if (lg(minMs) < y0) y0--
  y1 = int(lg(maxMs)); if (lg(maxMs) > y1) y1++
  if (y1 == y0) y1++
  colour["quastor"] = "#1f77b4"; colour["floor"] = "#2ca02c"; colour["shell"] = "#d62728"
  title["quastor"] = "quastor"; title["floor"] = "floor (system calls only)"; title["shell"] = "shell (mv, cp, sync, rm)"
  printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" font-size=\"12\">\n", L + W + 20, T + H + 60
  printf "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
  printf "<text x=\"%d\" y=\"18\" text-anchor=\"middle\" font-size=\"14\">Median wall time of one replacement against file size (log-log)</text>\n", L + W / 2
  for (e = y0; e <= y1; e++) {
    ms = 10 ^ e
    printf "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", L, py(ms), L + W, py(ms)
    printf "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", L - 6, py(ms) + 4, time_label(ms)
  }
  for (i = 1; i <= nSizes; i++) {
    x = px(sizes[i])
    printf "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ddd\"/>\n", x, T, x, T + H
    printf "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", x, T + H + 16, size_label(sizes[i])
  }
  printf "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#444\"/>\n", L, T, W, H
  printf "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\">file size</text>\n", L + W / 2, T + H + 34
  printf "<text x=\"16\" y=\"%d\" text-anchor=\"middle\" transform=\"rotate(-90 16 %d)\">median wall time</text>\n", T + H / 2, T + H / 2
  for (p = 1; p <= nPrograms; p++) {
    name = programs[p]; c = (name in colour) ? colour[name] : "#000"
    points = ""
    for (i = 1; i <= nSizes; i++)
      if ((sizes[i], name) in t) points = points sprintf("%.1f,%.1f ", px(sizes[i]), py(t[sizes[i], name]))
    printf "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"%s\"/>\n", c, points
    for (i = 1; i <= nSizes; i++)
      if ((sizes[i], name) in t)
        printf "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\"><title>%s, %s: %.3f ms</title></circle>\n", px(sizes[i]), py(t[sizes[i], name]), c, name, size_label(sizes[i]), t[sizes[i], name]
    ly = T + 16 + (p - 1) * 18
    printf "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"2\"/>\n", L + 12, ly, L + 36, ly, c
    printf "<text x=\"%d\" y=\"%d\">%s</text>\n", L + 42, ly + 4, (name in title) ? title[name] : name
  }
  print "</svg>"
}
