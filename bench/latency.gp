# The error of each timed trial (printed reaction time minus the delay the
# subject kept after the heard onset), by the kind of key, with each kind's
# mean and standard deviation.
#   gnuplot -e "trials='trials.csv'; kinds='kinds.csv'; out='latency.png'" latency.gp
if (!exists("trials")) trials = 'trials.csv'
if (!exists("kinds")) kinds = 'kinds.csv'
if (!exists("out")) out = 'latency.png'

if (strstrt(GPVAL_TERMINALS, "pngcairo") > 0) {
    set terminal pngcairo size 900,560 font "sans,11"
} else {
    set terminal png size 900,560
}
set output out
set datafile separator ","
set key top right box opaque
set title "Reaction timer: printed time minus the subject's true delay after the heard onset"
set ylabel "error (ms)"
set xrange [0.4:4.6]
set yrange [-14:14]
set xtics ("space" 1, "letter" 2, "Esc" 3, "arrow ESC [ A" 4)
set ytics 2
set grid ytics
set style fill transparent solid 0.12 noborder
kind_index(k) = k eq "space" ? 1 : k eq "letter" ? 2 : k eq "esc" ? 3 : k eq "arrow" ? 4 : 0
# Spread the points sideways by trial number, evenly and repeatably.
jitter(n) = ((n * 0.6180339887) - floor(n * 0.6180339887) - 0.5) * 0.5

plot -1.5 with filledcurves y1=1.5 lc rgb "#2a9d8f" title "mean target ±1.5 ms", \
     10 with lines dt 2 lw 2 lc rgb "#888888" title "truncation bound, onset at any phase of a hundredth", \
     -10 with lines dt 2 lw 2 lc rgb "#888888" notitle, \
     5 with lines dt 2 lw 2 lc rgb "#b07aa1" title "truncation bound, onset mid-hundredth", \
     -5 with lines dt 2 lw 2 lc rgb "#b07aa1" notitle, \
     trials every ::1 using (kind_index(strcol(2)) + jitter($1)):5 with points pt 7 ps 0.8 lc rgb "#264653" \
         title "trial", \
     kinds every ::1 using 1:4:5 with yerrorbars pt 5 ps 1.6 lw 2 lc rgb "#e76f51" title "mean ± sd"
