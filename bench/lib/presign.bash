# Sourced by the benchmarks: presign METHOD PATH [QUERY] prints a pre-signed URL of the
# emulator at $addr (HOST:PORT) for the keys $ak/$sk, valid for an hour; only the host header
# is signed. QUERY is a canonical query ("k=v" items sorted and joined with "&", keys and
# values already percent-encoded, "=" present even for an empty value, as in "uploads=").
presign() {
    local method=$1 path=$2 query=${3:-} ts prefix key canon sig auth
    ts=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    prefix="kuc-auth-v1/$ak/$ts/3600"
    key=$(printf '%s' "$prefix" | openssl dgst -sha256 -hmac "$sk" -r | cut -d' ' -f1)
    canon=$(printf '%s\n%s\n%s\nhost:%s' "$method" "$path" "$query" "${addr//:/%3A}")
    sig=$(printf '%s' "$canon" | openssl dgst -sha256 -hmac "$key" -r | cut -d' ' -f1)
    auth="$prefix/host/$sig"
    auth=${auth//\//%2F}
    echo "http://$addr$path?${query:+$query&}authorization=${auth//:/%3A}"
}
