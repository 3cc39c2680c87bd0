# Turns the option part of `tovfs2 -h` into one tab-separated line per option:
#   KEY <TAB> ALIAS <TAB> VALUE HINT <TAB> DESCRIPTION
# (empty fields stay empty). Help lines come in pairs: "    [-o ALIAS, ]-o KEY[=<HINT>]" then
# "    <TAB>DESCRIPTION". Shared by the README table and the man page, so both list exactly
# what the binary prints.
function flush() {
    if (key != "") printf "%s\t%s\t%s\t%s\n", key, alias, hint, desc
    key = ""; alias = ""; hint = ""; desc = ""
}
/^TOV options:$/ { on = 1; next }
/^FUSE options:$/ { flush(); on = 0; next }
!on { next }
/^    \t/ { desc = substr($0, 6); next }
/^    -o / {
    flush()
    line = substr($0, 5)
    if (match(line, /^-o [^ ,]+, /)) { alias = substr(line, 4, RLENGTH - 5); line = substr(line, RLENGTH + 1) }
    line = substr(line, 4)
    eq = index(line, "=<")
    if (eq > 0) { key = substr(line, 1, eq - 1); hint = substr(line, eq + 2, length(line) - eq - 2) }
    else { key = line }
}
END { flush() }
