#!/usr/bin/env bash
# Apache Kafka (KRaft, every node broker and controller) on 127.0.0.1, for the tests and for trying
# the Kafka front end. The jars come from Maven Central (deployments/kafka/pom.xml).
#
#   kafka.sh fetch                  gathers the jars into $KAFKA_LIBS (once)
#   kafka.sh configure DIR PORTS [PKI]
#                                   writes DIR/node-N/server.properties and formats each node's
#                                   storage. PORTS has one entry per node, comma-separated:
#                                   PLAINTEXT:CONTROLLER[:SSL:SASL_SSL]. Both TLS listeners take
#                                   PKI/server.crt, server.key and ca.crt; SSL asks for a client
#                                   certificate, SASL_SSL for a PLAIN user of $KAFKA_SASL_USERS
#                                   ("name:password name:password").
#   kafka.sh node DIR N             runs node N in the foreground (the caller owns the process)
#   kafka.sh start DIR [PORTS [PKI]]
#                                   configure + every node in the background (PORTS 9092:9093)
#   kafka.sh topic BOOTSTRAP NAME PARTITIONS
#                                   creates a topic unless it exists
#   kafka.sh tool CLASS ARGS...     runs one of Kafka's tools, e.g. org.apache.kafka.tools.GroupsCommand
#   kafka.sh stop DIR               stops what start started, by the PIDs it wrote
#
# Test brokers: a small heap ($KAFKA_HEAP, default 384m), groups formed at once, a dead node
# noticed within 4 s, internal topics with as many replicas as there are nodes (3 at most).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
KAFKA_VERSION=$(sed -n 's:.*<kafka.version>\(.*\)</kafka.version>.*:\1:p' "$ROOT/deployments/kafka/pom.xml")
KAFKA_LIBS=${KAFKA_LIBS:-${XDG_CACHE_HOME:-$HOME/.cache}/veltrane/kafka-$KAFKA_VERSION}
KAFKA_HEAP=${KAFKA_HEAP:-384m}

die() {
  echo "kafka.sh: $*" >&2
  exit 1
}

fetch() {
  [ -f "$KAFKA_LIBS/.complete" ] && return 0
  command -v mvn >/dev/null || die "maven is not installed (scripts/setup.sh installs it)"
  rm -rf "$KAFKA_LIBS.tmp"
  mvn -q -B -f "$ROOT/deployments/kafka/pom.xml" dependency:copy-dependencies \
    -DincludeScope=runtime -DoutputDirectory="$KAFKA_LIBS.tmp" >&2
  rm -rf "$KAFKA_LIBS"
  mv "$KAFKA_LIBS.tmp" "$KAFKA_LIBS"
  touch "$KAFKA_LIBS/.complete"
}

# Sets JAVA to the command line that runs a class of Kafka; a node's (DIR NODE_DIR) logs into
# NODE_DIR, a tool's (no arguments) warnings go to standard error.
java_cmd() {
  [ -f "$KAFKA_LIBS/.complete" ] || die "no broker jars in $KAFKA_LIBS: run scripts/kafka.sh fetch"
  command -v java >/dev/null || die "java is not installed (scripts/setup.sh installs it)"
  JAVA=(java -Xms64m "-Xmx$KAFKA_HEAP" -XX:+UseSerialGC -Djava.awt.headless=true)
  if [ $# -eq 2 ]; then
    JAVA+=("-Dlog4j2.configurationFile=$1/log4j2.properties" "-Dkafka.logs.dir=$2")
  else
    JAVA+=(-Dlog4j2.level=WARN)
  fi
  JAVA+=(-cp "$KAFKA_LIBS/*")
}

configure() {
  local dir=$1 ports=$2 pki=${3:-}
  IFS=',' read -r -a nodes <<<"$ports"
  local count=${#nodes[@]} voters="" i
  for i in "${!nodes[@]}"; do
    IFS=':' read -r -a p <<<"${nodes[$i]}"
    voters+="${voters:+,}$((i + 1))@127.0.0.1:${p[1]}"
  done
  local replicas=$((count < 3 ? count : 3))
  local isr=$((replicas < 2 ? 1 : 2))
  local cluster
  # Base64 of 16 random bytes; no '-' or '_', which could make it look like an option.
  cluster=$(head -c16 /dev/urandom | base64 | tr '+/' 'ab' | tr -d '=')
  mkdir -p "$dir"
  cat >"$dir/log4j2.properties" <<EOF
rootLogger.level = WARN
rootLogger.appenderRef.file.ref = file
appender.file.type = File
appender.file.name = file
appender.file.fileName = \${sys:kafka.logs.dir}/server.log
appender.file.layout.type = PatternLayout
appender.file.layout.pattern = [%d] %p %m (%c)%n
logger.kafka.name = kafka
logger.kafka.level = INFO
logger.state.name = state.change.logger
logger.state.level = WARN
EOF
  local jaas=""
  if [ -n "${KAFKA_SASL_USERS:-}" ]; then
    jaas="org.apache.kafka.common.security.plain.PlainLoginModule required"
    local u
    for u in $KAFKA_SASL_USERS; do jaas+=" user_${u%%:*}=\"${u#*:}\""; done
    jaas+=";"
  fi
  for i in "${!nodes[@]}"; do
    IFS=':' read -r -a p <<<"${nodes[$i]}"
    local id=$((i + 1)) node="$dir/node-$((i + 1))"
    mkdir -p "$node"
    local listeners="PLAINTEXT://127.0.0.1:${p[0]}"
    if [ ${#p[@]} -ge 4 ]; then
      [ -n "$pki" ] || die "TLS listeners need a PKI directory"
      listeners+=",SSL://127.0.0.1:${p[2]},SASL_SSL://127.0.0.1:${p[3]}"
    fi
    {
      echo "process.roles=broker,controller"
      echo "node.id=$id"
      echo "controller.quorum.voters=$voters"
      echo "controller.listener.names=CONTROLLER"
      echo "inter.broker.listener.name=PLAINTEXT"
      echo "listeners=$listeners,CONTROLLER://127.0.0.1:${p[1]}"
      echo "advertised.listeners=$listeners"
      echo "listener.security.protocol.map=CONTROLLER:PLAINTEXT,PLAINTEXT:PLAINTEXT,SSL:SSL,SASL_SSL:SASL_SSL"
      echo "log.dirs=$node/data"
      echo "num.partitions=1"
      echo "default.replication.factor=$replicas"
      echo "min.insync.replicas=$isr"
      echo "offsets.topic.replication.factor=$replicas"
      echo "offsets.topic.num.partitions=4"
      echo "transaction.state.log.replication.factor=$replicas"
      echo "transaction.state.log.min.isr=$isr"
      echo "share.coordinator.state.topic.replication.factor=$replicas"
      echo "share.coordinator.state.topic.min.isr=$isr"
      echo "group.initial.rebalance.delay.ms=0"
      # A dead node's partitions get new leaders within a few seconds (default: 9 s to notice).
      echo "broker.session.timeout.ms=4000"
      echo "broker.heartbeat.interval.ms=500"
      echo "auto.create.topics.enable=true"
      echo "log.flush.interval.messages=1000000"
      if [ ${#p[@]} -ge 4 ]; then
        echo "ssl.keystore.type=PEM"
        echo "ssl.keystore.location=$node/server-keystore.pem"
        echo "ssl.truststore.type=PEM"
        echo "ssl.truststore.location=$pki/ca.crt"
        echo "listener.name.ssl.ssl.client.auth=required"
        echo "sasl.enabled.mechanisms=PLAIN"
        [ -z "$jaas" ] || echo "listener.name.sasl_ssl.plain.sasl.jaas.config=$jaas"
      fi
    } >"$node/server.properties"
    if [ ${#p[@]} -ge 4 ]; then
      cat "$pki/server.key" "$pki/server.crt" >"$node/server-keystore.pem"
    fi
    java_cmd "$dir" "$node"
    "${JAVA[@]}" kafka.tools.StorageTool format -t "$cluster" -c "$node/server.properties" \
      --ignore-formatted >"$node/format.log" 2>&1 || {
      cat "$node/format.log" >&2
      die "formatting node $id failed"
    }
  done
}

node() {
  local dir=$1 id=$2 node="$1/node-$2"
  [ -f "$node/server.properties" ] || die "no $node/server.properties: run configure first"
  java_cmd "$dir" "$node"
  exec "${JAVA[@]}" kafka.Kafka "$node/server.properties"
}

start() {
  local dir=$1 ports=${2:-9092:9093} n
  configure "$dir" "$ports" ${3:+"$3"}
  IFS=',' read -r -a entries <<<"$ports"
  for n in $(seq 1 ${#entries[@]}); do
    "$0" node "$dir" "$n" >"$dir/node-$n/stdout.log" 2>&1 &
    echo $! >"$dir/node-$n/pid"
  done
  # Up when every PLAINTEXT port accepts connections.
  for n in $(seq 1 ${#entries[@]}); do
    local port=${entries[$((n - 1))]%%:*} tries=0
    until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
      kill -0 "$(cat "$dir/node-$n/pid")" 2>/dev/null || {
        tail -20 "$dir/node-$n/stdout.log" "$dir/node-$n/server.log" >&2 || true
        die "node $n exited"
      }
      tries=$((tries + 1))
      [ $tries -lt 600 ] || die "node $n does not listen on $port"
      sleep 0.1
    done
  done
}

topic() {
  java_cmd
  "${JAVA[@]}" org.apache.kafka.tools.TopicCommand --bootstrap-server "$1" \
    --create --if-not-exists --topic "$2" --partitions "$3"
}

tool() {
  java_cmd
  exec "${JAVA[@]}" "$@"
}

stop() {
  local dir=$1 f pid
  for f in "$dir"/node-*/pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill -TERM "$pid" 2>/dev/null || true
  done
  for f in "$dir"/node-*/pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

cmd=${1:-}
shift || true
case "$cmd" in
fetch) fetch ;;
configure) configure "$@" ;;
node) node "$@" ;;
start) start "$@" ;;
stop) stop "$@" ;;
topic) topic "$@" ;;
tool) tool "$@" ;;
*) die "usage: kafka.sh fetch | configure DIR PORTS [PKI] | node DIR N | start DIR [PORTS [PKI]] | stop DIR | topic BOOTSTRAP NAME PARTITIONS | tool CLASS ARGS..." ;;
esac
