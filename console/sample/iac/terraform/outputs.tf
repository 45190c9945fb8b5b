output "node_names" {
  value = sort([for r in powerdns_record.node : r.name])
}
